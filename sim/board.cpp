#include "board.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>

namespace
{

std::int32_t clamp24(double v)
{
    if (!(v == v))
        return 0;
    const double r = std::nearbyint(v);
    return static_cast<std::int32_t>(
        std::clamp(r, static_cast<double>(SIM_SAMPLE_MIN), static_cast<double>(SIM_SAMPLE_MAX)));
}

// The low 24 bits of v read back as a signed 24-bit number.
std::int32_t wrap24(std::int64_t v)
{
    std::int64_t low = v & 0xFFFFFF;
    if (low & 0x800000)
        low -= 0x1000000;
    return static_cast<std::int32_t>(low);
}

std::uint64_t splitmix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t next = text.find(sep, pos);
        out.push_back(
            text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos)
            return out;
        pos = next + 1;
    }
}

std::string fmt_double(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

bool parse_u64(std::string_view text, std::uint64_t &out)
{
    std::int64_t v = 0;
    if (!sim_parse_i64(text, v) || v < 0)
        return false;
    out = static_cast<std::uint64_t>(v);
    return true;
}

bool parse_fault(std::string_view text, sim_fault_at &out)
{
    const auto parts = split(text, ':');
    if (parts.size() != 2)
        return false;
    return parse_u64(parts[0], out.frame) && sim_parse_i64(parts[1], out.value);
}

// Text of any bytes as one token: two hexadecimal digits a byte ("-": none).
std::string hex_encode(std::string_view text)
{
    if (text.empty())
        return "-";
    std::string s;
    char buf[3];
    for (unsigned char c : text) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        s += buf;
    }
    return s;
}

bool hex_decode(std::string_view hex, std::string &out)
{
    out.clear();
    if (hex == "-")
        return true;
    if (hex.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        const auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        if (r.ec != std::errc{} || r.ptr != hex.data() + i + 2)
            return false;
        out += static_cast<char>(v);
    }
    return true;
}

bool parse_int(std::string_view text, int &out)
{
    std::int64_t v = 0;
    if (!sim_parse_i64(text, v) || v < -1 || v > 1 << 30)
        return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

bool sim_parse_i64(std::string_view text, std::int64_t &out, int base)
{
    bool neg = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        neg = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty())
        return false;
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || p != text.data() + text.size())
        return false;
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    out = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
    return true;
}

bool sim_parse_double(std::string_view text, double &out)
{
    if (text.empty())
        return false;
    // strtod wants a terminated string; inputs here are short.
    const std::string s(text);
    char *end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(out);
}

bool sim_wave_parse(std::string_view text, sim_wave &out)
{
    const auto parts = split(text, ':');
    sim_wave w;
    std::int64_t v = 0;
    if (parts[0] == "sine" && parts.size() == 3) {
        w.kind = sim_wave_kind::sine;
        if (!sim_parse_double(parts[1], w.amp) || !sim_parse_double(parts[2], w.period) ||
            w.period <= 0)
            return false;
    } else if ((parts[0] == "const" || parts[0] == "ramp") && parts.size() == 2) {
        if (!sim_parse_i64(parts[1], v) || v < SIM_SAMPLE_MIN || v > SIM_SAMPLE_MAX)
            return false;
        w.kind = parts[0] == "const" ? sim_wave_kind::constant : sim_wave_kind::ramp;
        (w.kind == sim_wave_kind::constant ? w.value : w.step) = static_cast<std::int32_t>(v);
    } else if (parts[0] == "noise" && parts.size() == 3) {
        w.kind = sim_wave_kind::noise;
        std::uint64_t seed = 0;
        if (!sim_parse_double(parts[1], w.amp) || w.amp < 0 || !parse_u64(parts[2], seed))
            return false;
        w.seed = seed;
    } else {
        return false;
    }
    out = w;
    return true;
}

std::string sim_wave_format(const sim_wave &w)
{
    switch (w.kind) {
    case sim_wave_kind::sine:
        return "sine:" + fmt_double(w.amp) + ":" + fmt_double(w.period);
    case sim_wave_kind::constant:
        return "const:" + std::to_string(w.value);
    case sim_wave_kind::ramp:
        return "ramp:" + std::to_string(w.step);
    case sim_wave_kind::noise:
        return "noise:" + fmt_double(w.amp) + ":" + std::to_string(w.seed);
    }
    return "const:0";
}

sim_config sim_config_default()
{
    sim_config cfg;
    cfg.start = static_cast<std::int64_t>(std::time(nullptr));
    for (int c = 0; c < SIM_CHNUM; ++c) {
        sim_wave &w = cfg.waves[static_cast<std::size_t>(c)];
        w.kind = sim_wave_kind::sine;
        w.amp = 1000000.0 * (c + 1);
        w.period = 60.0;
    }
    return cfg;
}

std::string sim_config_serialize(const sim_config &cfg)
{
    std::string s;
    auto add = [&s](std::string_view key, const std::string &value) {
        if (!s.empty())
            s += ' ';
        s += key;
        s += '=';
        s += value;
    };
    add("start", std::to_string(cfg.start));
    add("start_at_look", cfg.start_at_look ? "1" : "0");
    add("msec", std::to_string(cfg.msec));
    add("flags", std::to_string(cfg.flags));
    add("valid_after", std::to_string(cfg.valid_after));
    for (int c = 0; c < SIM_CHNUM; ++c)
        add("wave" + std::to_string(c), sim_wave_format(cfg.waves[static_cast<std::size_t>(c)]));
    add("rate", fmt_double(cfg.rate));
    add("burst", std::to_string(cfg.burst));
    add("frames", std::to_string(cfg.frames));
    add("replay_fd", std::to_string(cfg.replay_fd));
    add("replay_frames", std::to_string(cfg.replay_frames));
    for (auto k : cfg.bad_mark)
        add("bad_mark", std::to_string(k));
    for (auto k : cfg.year0)
        add("year0", std::to_string(k));
    for (const auto &f : cfg.extra_count)
        add("extra_count", std::to_string(f.frame) + ":" + std::to_string(f.value));
    for (const auto &f : cfg.skip)
        add("skip", std::to_string(f.frame) + ":" + std::to_string(f.value));
    add("no_adc", cfg.no_adc ? "1" : "0");
    add("no_lcd", cfg.no_lcd ? "1" : "0");
    add("clock_refuse", cfg.clock_refuse ? "1" : "0");
    add("sim_time", cfg.sim_time ? "1" : "0");
    for (int sig : cfg.end_signals)
        add("end_signal", std::to_string(sig));
    for (auto t : cfg.end_at)
        add("end_at", std::to_string(t));
    add("grace_ns", std::to_string(cfg.grace_ns));
    if (cfg.stop_on_syslog)
        add("stop_text", hex_encode(cfg.stop_text));
    add("notify_fd", std::to_string(cfg.notify_fd));
    for (int c : cfg.cpus)
        add("cpu", std::to_string(c));
    add("out_fd", std::to_string(cfg.out_fd));
    add("status_fd", std::to_string(cfg.status_fd));
    add("pid", std::to_string(cfg.pid));
    return s;
}

bool sim_config_parse(std::string_view text, sim_config &cfg, std::string &err)
{
    sim_config c;
    for (auto tok : split(text, ' ')) {
        if (tok.empty())
            continue;
        const std::size_t eq = tok.find('=');
        if (eq == std::string_view::npos) {
            err = "no value: " + std::string(tok);
            return false;
        }
        const std::string_view key = tok.substr(0, eq);
        const std::string_view val = tok.substr(eq + 1);
        std::int64_t v = 0;
        std::uint64_t u = 0;
        sim_fault_at f;
        bool ok = true;
        if (key == "start") {
            ok = sim_parse_i64(val, c.start);
        } else if (key == "start_at_look") {
            ok = val == "0" || val == "1";
            c.start_at_look = val == "1";
        } else if (key == "msec") {
            ok = sim_parse_i64(val, v) && v >= 0 && v <= 0xFFFFFFFF;
            c.msec = static_cast<std::uint32_t>(v);
        } else if (key == "flags") {
            ok = sim_parse_i64(val, v) && v >= 0 && v <= 0xFF;
            c.flags = static_cast<std::uint8_t>(v);
        } else if (key == "valid_after") {
            ok = parse_u64(val, c.valid_after);
        } else if (key.size() == 5 && key.substr(0, 4) == "wave" && key[4] >= '0' &&
                   key[4] < '0' + SIM_CHNUM) {
            ok = sim_wave_parse(val, c.waves[static_cast<std::size_t>(key[4] - '0')]);
        } else if (key == "rate") {
            ok = sim_parse_double(val, c.rate) && c.rate > 0;
        } else if (key == "burst") {
            ok = parse_u64(val, u) && u >= 1 && u <= 1000000;
            c.burst = static_cast<std::uint32_t>(u);
        } else if (key == "frames") {
            ok = parse_u64(val, c.frames);
        } else if (key == "replay_fd") {
            ok = parse_int(val, c.replay_fd);
        } else if (key == "replay_frames") {
            ok = parse_u64(val, c.replay_frames);
        } else if (key == "bad_mark" || key == "year0") {
            ok = parse_u64(val, u);
            (key == "bad_mark" ? c.bad_mark : c.year0).push_back(u);
        } else if (key == "extra_count" || key == "skip") {
            ok = parse_fault(val, f);
            (key == "skip" ? c.skip : c.extra_count).push_back(f);
        } else if (key == "no_adc" || key == "no_lcd" || key == "clock_refuse") {
            ok = val == "0" || val == "1";
            (key == "no_adc" ? c.no_adc : key == "no_lcd" ? c.no_lcd : c.clock_refuse) = val == "1";
        } else if (key == "sim_time") {
            ok = val == "0" || val == "1";
            c.sim_time = val == "1";
        } else if (key == "end_signal") {
            int sig = 0;
            ok = parse_int(val, sig) && sig > 0 && sig < 65;
            c.end_signals.push_back(sig);
        } else if (key == "end_at") {
            ok = sim_parse_i64(val, v) && v >= 0;
            c.end_at.push_back(v);
        } else if (key == "grace_ns") {
            ok = sim_parse_i64(val, c.grace_ns) && c.grace_ns >= 0;
        } else if (key == "stop_text") {
            c.stop_on_syslog = true;
            ok = hex_decode(val, c.stop_text);
        } else if (key == "notify_fd") {
            ok = parse_int(val, c.notify_fd);
        } else if (key == "cpu") {
            int cpu = 0;
            ok = parse_int(val, cpu) && cpu >= 0 && cpu < 4096;
            c.cpus.push_back(cpu);
        } else if (key == "out_fd") {
            ok = parse_int(val, c.out_fd);
        } else if (key == "status_fd") {
            ok = parse_int(val, c.status_fd);
        } else if (key == "pid") {
            ok = sim_parse_i64(val, v);
            c.pid = static_cast<long>(v);
        } else {
            err = "unknown key: " + std::string(key);
            return false;
        }
        if (!ok) {
            err = "bad value: " + std::string(tok);
            return false;
        }
    }
    cfg = std::move(c);
    return true;
}

sim_board::sim_board(const sim_config &cfg) : cfg_(cfg)
{
    limit_ = cfg_.frames;
    if (cfg_.replay_fd >= 0)
        limit_ = limit_ == 0 ? cfg_.replay_frames : std::min(limit_, cfg_.replay_frames);
    period_ns_ = 1e9 * cfg_.burst / cfg_.rate;
}

std::int32_t sim_board::sample(int c, std::uint64_t n) const
{
    const sim_wave &w = cfg_.waves[static_cast<std::size_t>(c)];
    switch (w.kind) {
    case sim_wave_kind::sine: {
        const double t = static_cast<double>(n) / SIM_SAMPLES;
        return clamp24(w.amp * std::sin(2 * std::numbers::pi * t / w.period));
    }
    case sim_wave_kind::constant:
        return w.value;
    case sim_wave_kind::ramp:
        return wrap24(static_cast<std::int64_t>(static_cast<std::uint64_t>(w.step) * n));
    case sim_wave_kind::noise: {
        const auto half =
            static_cast<std::uint64_t>(std::min(w.amp, static_cast<double>(SIM_SAMPLE_MAX)));
        const std::uint64_t r = splitmix64(w.seed ^ splitmix64(n));
        return static_cast<std::int32_t>(static_cast<std::int64_t>(r % (2 * half + 1)) -
                                         static_cast<std::int64_t>(half));
    }
    }
    return 0;
}

sim_frame_fields sim_board::fields(std::uint64_t i) const
{
    sim_frame_fields f;
    std::int64_t t = cfg_.start + static_cast<std::int64_t>(i);
    for (const auto &s : cfg_.skip)
        if (s.frame <= i)
            t += s.value;
    const auto tt = static_cast<time_t>(t);
    struct tm tm {
    };
    gmtime_r(&tt, &tm);
    f.hdr[0] = 0x01;
    for (std::size_t k = 1; k < f.hdr.size(); ++k)
        f.hdr[k] = static_cast<std::uint8_t>(k);
    f.time0 = static_cast<std::uint32_t>(i);
    f.msec = cfg_.msec;
    f.time2 = static_cast<std::uint32_t>(t);
    f.year = static_cast<std::int16_t>(tm.tm_year + 1900);
    f.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
    f.day = static_cast<std::uint8_t>(tm.tm_mday);
    f.hour = static_cast<std::uint8_t>(tm.tm_hour);
    f.minute = static_cast<std::uint8_t>(tm.tm_min);
    f.second = static_cast<std::uint8_t>(tm.tm_sec);
    f.flags = i >= cfg_.valid_after ? cfg_.flags : static_cast<std::uint8_t>(cfg_.flags & ~7u);
    for (int c = 0; c < SIM_CHNUM; ++c) {
        std::int64_t sum = 0;
        for (int s = 0; s < SIM_SAMPLES; ++s) {
            const std::int32_t v = sample(c, i * SIM_SAMPLES + static_cast<std::uint64_t>(s));
            f.data[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)] = v;
            sum += v;
        }
        // The one-second value is the mean of the second's samples.
        f.sec[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(sum / SIM_SAMPLES);
    }
    if (std::find(cfg_.bad_mark.begin(), cfg_.bad_mark.end(), i) != cfg_.bad_mark.end())
        f.mark = 0x00;
    if (std::find(cfg_.year0.begin(), cfg_.year0.end(), i) != cfg_.year0.end())
        f.year = 0;
    return f;
}

bool sim_board::frame(std::uint64_t i, sim_frame_t &out) const
{
    if (cfg_.replay_fd >= 0) {
        const auto off = static_cast<off_t>(i * SIM_FRAME_LEN);
        return pread(cfg_.replay_fd, out.data(), out.size(), off) ==
               static_cast<ssize_t>(out.size());
    }
    sim_frame_encode(fields(i), out);
    return true;
}

// Nanoseconds after the start when delivery d (counted from 1) arrives.
std::int64_t sim_board::delivery_at(std::uint64_t d) const
{
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(d) * period_ns_));
}

void sim_board::start_on_wall(std::int64_t now_ns, std::int64_t wall_ns)
{
    constexpr std::int64_t NS = 1000000000;
    // The next whole second, floored for times before the epoch as well.
    const std::int64_t sec = (wall_ns >= 0 ? wall_ns / NS : -((-wall_ns + NS - 1) / NS)) + 1;
    cfg_.start = sec;
    start(now_ns + (sec * NS - wall_ns) - delivery_at(1));
}

std::uint64_t sim_board::due(std::int64_t now_ns) const
{
    if (!started_ || now_ns < t0_)
        return 0;
    // The deliveries due by now are exactly those whose time due_at() gives
    // is past: the quotient is only a first guess, as it rounds otherwise
    // than the product at a period of no whole nanoseconds (1/90 s).
    const std::int64_t elapsed = now_ns - t0_;
    auto d = static_cast<std::uint64_t>(std::floor(static_cast<double>(elapsed) / period_ns_));
    while (delivery_at(d + 1) <= elapsed)
        ++d;
    while (d > 0 && delivery_at(d) > elapsed)
        --d;
    const double n = static_cast<double>(d) * cfg_.burst;
    const double cap = limit_ == 0 ? 1e18 : static_cast<double>(limit_);
    return static_cast<std::uint64_t>(std::min(n, cap));
}

std::int64_t sim_board::due_at(std::uint64_t index) const
{
    if (limit_ != 0 && index >= limit_)
        return SIM_NEVER;
    return t0_ + delivery_at(index / cfg_.burst + 1);
}
