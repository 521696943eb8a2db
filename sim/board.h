// The simulated ADC board: its settings (start time, time validity,
// waveforms, rate, faults, replay), the frames it sends and when.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"

enum class sim_wave_kind { sine, constant, ramp, noise };

// One channel's waveform, sampled at 50 samples per second of board time.
struct sim_wave {
    sim_wave_kind kind = sim_wave_kind::constant;
    double amp = 0;         // sine: amplitude; noise: half width
    double period = 1;      // sine: period in seconds
    std::int32_t value = 0; // const: the value
    std::int32_t step = 0;  // ramp: increase per sample, wrapping in 24 bits
    std::uint64_t seed = 0; // noise: seed
};

// A fault at one frame (0-based index) with an argument.
struct sim_fault_at {
    std::uint64_t frame = 0;
    std::int64_t value = 0;
};

// Everything the launcher hands to the simulated platform in the daemon.
struct sim_config {
    // Board
    std::int64_t start = 0; // board time of frame 0, seconds since the epoch (UTC)
    // No --start in real time: the board's time is the wall clock's when it
    // begins to send (its next whole second, that frame coming then), as a
    // board that was running already; start is then only a first guess.
    bool start_at_look = true;
    std::uint32_t msec = 0;        // milliseconds field of every frame
    std::uint8_t flags = 0x07;     // status flags once the time is valid
    std::uint64_t valid_after = 0; // frames before this index carry flags without the low 3 bits
    std::array<sim_wave, SIM_CHNUM> waves{};
    double rate = 1.0;        // frames per second
    std::uint32_t burst = 1;  // frames that arrive together
    std::uint64_t frames = 0; // frames the board sends in all; 0: no end
    int replay_fd = -1;       // raw frames to send instead of synthetic ones
    std::uint64_t replay_frames = 0;
    std::vector<std::uint64_t> bad_mark;   // frames sent without the start mark
    std::vector<std::uint64_t> year0;      // frames sent with year 0
    std::vector<sim_fault_at> extra_count; // at frame K the count reports value extra frames
    std::vector<sim_fault_at> skip;        // board time jumps value seconds at frame K
    // Platform
    bool no_adc = false;       // the ADC device node is missing
    bool no_lcd = false;       // the I2C bus device is missing
    bool clock_refuse = false; // clock settings fail with EPERM
    // Simulated time: the clock, and the run's end, are the library's
    bool sim_time = false;
    std::vector<int> end_signals;       // sent back to back at the end
    std::vector<std::int64_t> end_at;   // simulated ns since the start: end signals go out
    std::int64_t grace_ns = 1000000000; // after the board's last frame was fetched: the end
    bool stop_on_syslog = false;        // a syslog message holding stop_text: the end
    std::string stop_text;
    int notify_fd = -1;    // the notification socket, read by the library
    std::vector<int> cpus; // the processors the daemon's threads run on; empty: one of the
                           // library's choosing
    // Plumbing between launcher and preload library
    int out_fd = -1;    // directory for the observation files
    int status_fd = -1; // shared status block
    long pid = 0;       // the process that is the daemon
};

sim_config sim_config_default();

// "sine:AMP:PERIOD", "const:V", "ramp:STEP" or "noise:AMP:SEED".
bool sim_wave_parse(std::string_view text, sim_wave &out);
std::string sim_wave_format(const sim_wave &w);

// One line of blank-separated key=value tokens, and back.
std::string sim_config_serialize(const sim_config &cfg);
bool sim_config_parse(std::string_view text, sim_config &cfg, std::string &err);

// A whole number from text (decimal, or hexadecimal with 0x), or a real one.
bool sim_parse_i64(std::string_view text, std::int64_t &out, int base = 10);
bool sim_parse_double(std::string_view text, double &out);

inline constexpr std::int64_t SIM_NEVER = std::numeric_limits<std::int64_t>::max();

// The board's frames and their schedule. Frames arrive in deliveries of
// `burst` frames, one delivery every burst/rate seconds after the start.
class sim_board
{
  public:
    explicit sim_board(const sim_config &cfg);

    // Frames the board sends in all; 0: no end.
    std::uint64_t limit() const
    {
        return limit_;
    }

    // Frame i, synthetic or from the replay file. False when the replay
    // file cannot be read.
    bool frame(std::uint64_t i, sim_frame_t &out) const;
    // The synthetic frame's fields (for tests and the replay of nothing).
    sim_frame_fields fields(std::uint64_t i) const;

    void start(std::int64_t now_ns)
    {
        t0_ = now_ns;
        started_ = true;
    }
    // Starts the board on the wall clock, which reads wall_ns (nanoseconds
    // since the epoch) at now_ns: frame 0 names the wall clock's next whole
    // second and arrives as that second begins, the frames after it at the
    // rate from there (at 1 Hz each at the start of the second it names, as
    // a board whose clock follows GPS sends them). The start time of the
    // settings is replaced.
    void start_on_wall(std::int64_t now_ns, std::int64_t wall_ns);
    // Board time of frame 0, seconds since the epoch.
    std::int64_t start_time() const
    {
        return cfg_.start;
    }
    bool started() const
    {
        return started_;
    }
    // Frames due by now since the start, capped by the limit.
    std::uint64_t due(std::int64_t now_ns) const;
    // When frame `index` is due; SIM_NEVER beyond the limit.
    std::int64_t due_at(std::uint64_t index) const;

    // Value of channel c at global sample n (50 per frame).
    std::int32_t sample(int c, std::uint64_t n) const;

  private:
    std::int64_t delivery_at(std::uint64_t d) const;

    sim_config cfg_;
    std::uint64_t limit_ = 0;
    double period_ns_ = 1e9; // between deliveries
    std::int64_t t0_ = 0;
    bool started_ = false;
};
