/*
 * Turns the board's command-line options into a sim_config and opens the file of frames to replay.
 * A caller can ask board_option_is whether a name belongs here, then pass name and value to
 * board_option_apply, which tries them on a copy and commits only on success. For --replay that
 * step merely stores the path; board_replay_open must follow to check the file and put its
 * descriptor and frame count into the settings.
 */
#include "board_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

// The ranges and defaults quoted here are plain text, so a change to a limit in apply or to a
// default must be repeated by hand.
const char BOARD_OPTIONS_HELP[] = R"(    --rate HZ            frames per second (default: 1)
    --burst K            frames arrive K at a time, every K/HZ seconds
                         (default: 1)
    --start TIME         board time of the first frame, "YYYY-MM-DD
                         HH:MM:SS" UTC or @SECONDS (default: now; in real
                         time the wall clock's next whole second once the
                         board begins to send, each frame arriving as its
                         second begins, as from a board that was running)
    --msec MS            milliseconds field of every frame (default: 0;
                         1000 or more marks the time not valid)
    --flags HEX          status flags once the time is valid (default: 07)
    --valid-after N      frames 0..N-1 carry the flags without their low
                         three bits: time not valid (default: 0)
    --wave CH:WAVE       waveform of channel CH (1..6): sine:AMP:PERIOD
                         (period in seconds), const:V, ramp:STEP (per
                         sample, wrapping in 24 bits), noise:AMP:SEED;
                         the one-second value is the mean of the second's
                         50 samples (default: sine:CH*1000000:60)
    --replay FILE        send the raw 965-byte frames of FILE instead
    Frames are counted from 0. Fault options may be repeated:
    --bad-mark K         frame K lacks the start mark
    --year0 K            frame K carries year 0
    --extra-count K[:E]  once frame K has arrived, the next count request
                         reports E (default 1) frames more than wait
    --skip K[:S]         board time jumps S (default 1) extra seconds at
                         frame K
)";

namespace
{

// Each name here needs its own branch in apply: without one, board_option_is accepts the name but
// apply refuses every value.
constexpr std::array<std::string_view, 13> BOARD_OPTIONS = {
    "--rate",   "--burst",    "--start", "--msec",        "--flags", "--valid-after", "--wave",
    "--replay", "--bad-mark", "--year0", "--extra-count", "--skip",  "--frames"};

// Seconds since the epoch, from either "@SECONDS" or a UTC date and time. out is not written when
// the date form is refused.
bool parse_start(std::string_view s, std::int64_t &out)
{
    if (!s.empty() && s[0] == '@')
        return sim_parse_i64(s.substr(1), out);
    struct tm tm {
    };
    // %c skips no blanks, so sep receives the very character between date and time, and both
    // "2024-03-05 12:30:00" and "2024-03-05T12:30:00" give seven fields.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    char sep = 0;
    const std::string str(s);
    if (std::sscanf(str.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &se) !=
            7 ||
        (sep != ' ' && sep != 'T'))
        return false;
    // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
    // 00:00:00 of the next day.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
        return false;
    // struct tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2.
    // timegm reads the fields as UTC whatever the local time zone.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    out = static_cast<std::int64_t>(timegm(&tm));
    return true;
}

// "K" or "K:E": a frame index and an argument (def when left out).
bool parse_k_e(std::string_view s, std::int64_t def, sim_fault_at &f)
{
    // Without a colon, find gives npos and substr(0, npos) is the whole text, so "7" yields frame
    // 7 with def, while "7:3" yields frame 7 with 3. The range of the value is left to the caller.
    const std::size_t colon = s.find(':');
    std::int64_t k = 0;
    std::int64_t e = def;
    if (!sim_parse_i64(s.substr(0, colon), k) || k < 0)
        return false;
    if (colon != std::string_view::npos && !sim_parse_i64(s.substr(colon + 1), e))
        return false;
    f.frame = static_cast<std::uint64_t>(k);
    f.value = e;
    return true;
}

// The option applied to c, which may be left half changed when it fails.
bool apply(std::string_view a, std::string_view val, sim_config &c, std::string &replay)
{
    std::int64_t v = 0;
    double d = 0;
    sim_fault_at f;
    if (a == "--rate") {
        // Zero is refused because bursts come every K/HZ seconds, which has no meaning at a rate
        // of 0.
        if (!sim_parse_double(val, d) || d <= 0 || d > 1e6)
            return false;
        c.rate = d;
    } else if (a == "--burst") {
        if (!sim_parse_i64(val, v) || v < 1 || v > 4096)
            return false;
        c.burst = static_cast<std::uint32_t>(v);
    } else if (a == "--start") {
        c.start_at_look = false;
        return parse_start(val, c.start);
    } else if (a == "--msec") {
        // Values of 1000 and more must pass, since they mark the time as not valid; the upper
        // limit only keeps the cast to 32 bits from losing digits.
        if (!sim_parse_i64(val, v) || v < 0 || v > 0xFFFFFFFFll)
            return false;
        c.msec = static_cast<std::uint32_t>(v);
    } else if (a == "--flags") {
        // Read in base 16 and held to one byte, so "1f" gives 31 and "100" is refused.
        if (!sim_parse_i64(val, v, 16) || v < 0 || v > 0xFF)
            return false;
        c.flags = static_cast<std::uint8_t>(v);
    } else if (a == "--valid-after") {
        if (!sim_parse_i64(val, v) || v < 0)
            return false;
        c.valid_after = static_cast<std::uint64_t>(v);
    } else if (a == "--wave") {
        // Only the first colon separates the channel, as the waveform has colons of its own:
        // "3:const:5" gives channel 3 and "const:5", stored in waves[2] because channels count
        // from 1 and the array from 0.
        const std::size_t colon = val.find(':');
        sim_wave w;
        if (colon == std::string_view::npos || !sim_parse_i64(val.substr(0, colon), v) || v < 1 ||
            v > SIM_CHNUM || !sim_wave_parse(val.substr(colon + 1), w))
            return false;
        c.waves[static_cast<std::size_t>(v - 1)] = w;
    } else if (a == "--replay") {
        if (val.empty())
            return false;
        replay = val;
    } else if (a == "--bad-mark" || a == "--year0") {
        // Each use appends to its list, which is what lets a fault option be repeated for several
        // frames.
        if (!sim_parse_i64(val, v) || v < 0)
            return false;
        (a == "--bad-mark" ? c.bad_mark : c.year0).push_back(static_cast<std::uint64_t>(v));
    } else if (a == "--extra-count") {
        if (!parse_k_e(val, 1, f) || f.value < 1 || f.value > 1000)
            return false;
        c.extra_count.push_back(f);
    } else if (a == "--skip") {
        if (!parse_k_e(val, 1, f))
            return false;
        c.skip.push_back(f);
    } else if (a == "--frames") {
        if (!sim_parse_i64(val, v) || v <= 0)
            return false;
        c.frames = static_cast<std::uint64_t>(v);
    } else {
        return false;
    }
    return true;
}

} // namespace

bool board_option_is(std::string_view name)
{
    for (const auto n : BOARD_OPTIONS)
        if (n == name)
            return true;
    return false;
}

bool board_option_apply(std::string_view name, std::string_view value, sim_config &cfg,
                        std::string &replay)
{
    // apply may change a field before it finds the value bad, as --start does with start_at_look,
    // so it works on copies and a refusal leaves both cfg and replay as they were.
    sim_config c = cfg;
    std::string r = replay;
    if (!apply(name, value, c, r))
        return false;
    cfg = std::move(c);
    replay = std::move(r);
    return true;
}

bool board_replay_open(const std::string &path, sim_config &cfg, std::string &err)
{
    // Not closed on exec: the preload library reads it in the daemon.
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        err = "--replay " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {
    };
    // From here err doubles as the verdict: empty means the file is good, hence the clear in the
    // last branch, which removes text left by the caller. An empty file needs its own test, since
    // 0 is also a whole multiple of the frame length.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        err = "--replay " + path + ": not a regular file";
    else if (st.st_size == 0)
        err = "--replay " + path + ": empty file";
    else if (st.st_size % static_cast<off_t>(SIM_FRAME_LEN) != 0)
        err = "--replay " + path + ": " + std::to_string(st.st_size) +
              " bytes is not a whole number of 965-byte frames";
    else
        err.clear();
    if (!err.empty()) {
        close(fd);
        return false;
    }
    // On success the descriptor stays open and passes to cfg; only the failure path above closes
    // it. A file of 9650 bytes counts as 10 frames.
    cfg.replay_fd = fd;
    cfg.replay_frames = static_cast<std::uint64_t>(st.st_size) / SIM_FRAME_LEN;
    return true;
}
