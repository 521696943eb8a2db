// The simulated board's frames: byte layout of the encoder, the check value,
// the synthetic board's time, flags, waveforms, faults and schedule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "board.h"
#include "frame.h"

namespace
{

std::uint32_t le32(const sim_frame_t &f, std::size_t off)
{
    return static_cast<std::uint32_t>(f[off]) | static_cast<std::uint32_t>(f[off + 1]) << 8 |
           static_cast<std::uint32_t>(f[off + 2]) << 16 |
           static_cast<std::uint32_t>(f[off + 3]) << 24;
}

TEST(sim_frame, check_value_of_hand_made_frames)
{
    sim_frame_t f{};
    EXPECT_EQ(sim_frame_check(f), 0x0000);
    f[1] = 0x01;
    EXPECT_EQ(sim_frame_check(f), 0xC201);
    std::fill(f.begin() + 1, f.begin() + 963, 0xFF);
    EXPECT_EQ(sim_frame_check(f), 0x9D3E);
    // The start mark and the check value itself are not part of the sum.
    f[0] = 0x24;
    f[963] = 0x12;
    f[964] = 0x34;
    EXPECT_EQ(sim_frame_check(f), 0x9D3E);
}

TEST(sim_frame, encoder_puts_every_field_at_its_offset_little_endian)
{
    sim_frame_fields in;
    for (std::size_t i = 0; i < in.hdr.size(); ++i)
        in.hdr[i] = static_cast<std::uint8_t>(0xA0 + i);
    in.time0 = 0x04030201;
    in.msec = 0x11223344;
    in.time2 = 0x0A0B0C0D;
    in.year = 2013; // 0x07DD
    in.month = 5;
    in.day = 7;
    in.hour = 12;
    in.minute = 34;
    in.second = 56;
    in.flags = 0x87;
    in.sec = {-2, 1, 2, 3, 4, 0x7FFFFFFF};
    in.data[0][0] = 0x123456;
    in.data[0][1] = -1;
    in.data[1][0] = 0x7FFFFF;
    in.data[5][49] = -8388608;
    sim_frame_t f{};
    sim_frame_encode(in, f);

    EXPECT_EQ(f[0], 0x24);
    for (std::size_t i = 0; i < 18; ++i)
        EXPECT_EQ(f[1 + i], 0xA0 + i) << "header byte " << i;
    EXPECT_EQ(le32(f, 19), 0x04030201u);
    EXPECT_EQ((std::vector<int>{f[23], f[24], f[25], f[26]}),
              (std::vector<int>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(le32(f, 27), 0x0A0B0C0Du);
    EXPECT_EQ(f[31], 0xDD);
    EXPECT_EQ(f[32], 0x07);
    EXPECT_EQ((std::vector<int>{f[33], f[34], f[35], f[36], f[37], f[38]}),
              (std::vector<int>{5, 7, 12, 34, 56, 0x87}));
    EXPECT_EQ((std::vector<int>{f[39], f[40], f[41], f[42]}),
              (std::vector<int>{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(le32(f, 43), 1u);
    EXPECT_EQ(le32(f, 59), 0x7FFFFFFFu);
    // Samples: channel by channel, three bytes each, least significant first.
    EXPECT_EQ((std::vector<int>{f[63], f[64], f[65]}), (std::vector<int>{0x56, 0x34, 0x12}));
    EXPECT_EQ((std::vector<int>{f[66], f[67], f[68]}), (std::vector<int>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ((std::vector<int>{f[213], f[214], f[215]}), (std::vector<int>{0xFF, 0xFF, 0x7F}));
    EXPECT_EQ((std::vector<int>{f[960], f[961], f[962]}), (std::vector<int>{0x00, 0x00, 0x80}));
    const std::uint16_t check = sim_frame_check(f);
    EXPECT_EQ(f[963], check & 0xFF);
    EXPECT_EQ(f[964], check >> 8);
    EXPECT_EQ(sim_sample_offset(5, 49), 960u);
}

sim_config quiet_config()
{
    sim_config c = sim_config_default();
    c.start = 1367930096; // 2013-05-07 12:34:56 UTC
    for (auto &w : c.waves)
        w = sim_wave{};
    return c;
}

TEST(sim_board, time_advances_one_second_per_frame_and_jumps_at_a_skip)
{
    sim_config c = quiet_config();
    c.skip.push_back({3, 10});
    const sim_board b(c);
    auto f0 = b.fields(0);
    EXPECT_EQ(f0.year, 2013);
    EXPECT_EQ((std::vector<int>{f0.month, f0.day, f0.hour, f0.minute, f0.second}),
              (std::vector<int>{5, 7, 12, 34, 56}));
    EXPECT_EQ(b.fields(2).second, 58);
    EXPECT_EQ(b.fields(3).minute, 35);
    EXPECT_EQ(b.fields(3).second, 9); // 59 + 10
    EXPECT_EQ(b.fields(4).second, 10);
    EXPECT_EQ(b.fields(4).time0, 4u);
}

TEST(sim_board, flags_are_valid_from_the_given_frame_and_faults_hit_one_frame)
{
    sim_config c = quiet_config();
    c.flags = 0x17;
    c.valid_after = 2;
    c.bad_mark.push_back(1);
    c.year0.push_back(2);
    const sim_board b(c);
    EXPECT_EQ(b.fields(0).flags, 0x10);
    EXPECT_EQ(b.fields(1).flags, 0x10);
    EXPECT_EQ(b.fields(2).flags, 0x17);
    sim_frame_t f{};
    ASSERT_TRUE(b.frame(1, f));
    EXPECT_NE(f[0], 0x24);
    ASSERT_TRUE(b.frame(2, f));
    EXPECT_EQ(f[0], 0x24);
    EXPECT_EQ(f[31], 0);
    EXPECT_EQ(f[32], 0);
    ASSERT_TRUE(b.frame(3, f));
    EXPECT_EQ(f[31] | f[32] << 8, 2013);
}

TEST(sim_board, waveforms_and_their_one_second_means)
{
    sim_config c = quiet_config();
    ASSERT_TRUE(sim_wave_parse("const:-8388608", c.waves[0]));
    ASSERT_TRUE(sim_wave_parse("ramp:100000", c.waves[1]));
    ASSERT_TRUE(sim_wave_parse("sine:9000000:0.08", c.waves[2])); // 4 samples a period, clipped
    ASSERT_TRUE(sim_wave_parse("noise:1000:42", c.waves[3]));
    ASSERT_TRUE(sim_wave_parse("const:8388607", c.waves[4]));
    const sim_board b(c);
    const auto f = b.fields(0);
    EXPECT_EQ(f.data[0][7], -8388608);
    EXPECT_EQ(f.sec[0], -8388608);
    EXPECT_EQ(f.sec[4], 8388607);
    // The ramp wraps in 24 bits: sample 84 is 8400000, past the top.
    EXPECT_EQ(f.data[1][1], 100000);
    EXPECT_EQ(f.data[1][49], 4900000);
    EXPECT_EQ(b.sample(1, 83), 8300000);
    EXPECT_EQ(b.sample(1, 84), 8400000 - 16777216);
    EXPECT_EQ(b.fields(1).data[1][34], 8400000 - 16777216);
    // The sine is clipped to the ends of the 24-bit range.
    EXPECT_EQ(f.data[2][0], 0);
    EXPECT_EQ(f.data[2][1], 8388607);
    EXPECT_EQ(f.data[2][3], -8388608);
    EXPECT_EQ(f.sec[2], (12 * (8388607 - 8388608) + 8388607) / 50); // 12 periods and half of one
    // Noise stays inside its amplitude and repeats with its seed.
    std::int64_t sum = 0;
    for (auto v : f.data[3]) {
        EXPECT_LE(std::abs(v), 1000);
        sum += v;
    }
    EXPECT_EQ(f.sec[3], sum / 50);
    EXPECT_EQ(sim_board(c).fields(0).data[3], f.data[3]);
}

TEST(sim_board, deliveries_follow_rate_and_burst_up_to_the_limit)
{
    sim_config c = quiet_config();
    c.rate = 100;
    c.burst = 4;
    c.frames = 10;
    sim_board b(c);
    EXPECT_EQ(b.due(1'000'000'000), 0u) << "nothing before the start";
    b.start(1'000'000'000);
    // One delivery of 4 frames every 40 ms.
    EXPECT_EQ(b.due(1'000'000'000 + 39'000'000), 0u);
    EXPECT_EQ(b.due(1'000'000'000 + 40'000'000), 4u);
    EXPECT_EQ(b.due(1'000'000'000 + 119'000'000), 8u);
    EXPECT_EQ(b.due(1'000'000'000 + 500'000'000), 10u);
    EXPECT_EQ(b.due_at(0), 1'000'000'000 + 40'000'000);
    EXPECT_EQ(b.due_at(5), 1'000'000'000 + 80'000'000);
    EXPECT_EQ(b.due_at(10), SIM_NEVER);
    EXPECT_GE(b.due(b.due_at(9)), 10u);
}

// A frame has arrived exactly when the time its delivery is due has come,
// also at rates whose period is no whole number of nanoseconds: the
// simulated clock jumps to that very time and must find the frame there.
TEST(sim_board, every_frame_has_arrived_at_its_due_time_and_not_before)
{
    for (const double rate : {90.0, 7.0, 3.0, 1000.0 / 7, 2000.0, 1.0}) {
        for (const std::uint32_t burst : {1u, 3u}) {
            sim_config c = quiet_config();
            c.rate = rate;
            c.burst = burst;
            sim_board b(c);
            b.start(1'000'000'007);
            for (std::uint64_t i = 0; i < 5000; ++i) {
                const std::int64_t t = b.due_at(i);
                ASSERT_GT(b.due(t), i) << "rate " << rate << ", burst " << burst << ", frame " << i;
                ASSERT_LE(b.due(t - 1), i)
                    << "rate " << rate << ", burst " << burst << ", frame " << i;
            }
        }
    }
}

// Started on the wall clock, frame 0 names the wall clock's next whole
// second and arrives as it begins; the frames after it come at the rate,
// each at 1 Hz as the second it names begins.
TEST(sim_board, started_on_the_wall_clock_frames_arrive_as_their_seconds_begin)
{
    constexpr std::int64_t NS = 1'000'000'000;
    struct row {
        const char *what;
        std::int64_t wall_ns; // the wall clock at the start
        double rate;
        std::int64_t first;    // board time of frame 0
        std::int64_t first_at; // its arrival, ns after the start
    };
    const row rows[] = {
        {"a quarter into a second", 1'700'000'000 * NS + NS / 4, 1, 1'700'000'001, 3 * NS / 4},
        {"just before a second", 1'700'000'000 * NS + NS - 1, 1, 1'700'000'001, 1},
        {"right on a second: the next one", 1'700'000'000 * NS, 1, 1'700'000'001, NS},
        {"at 10 Hz frame 0 as well", 1'700'000'000 * NS + NS / 2, 10, 1'700'000'001, NS / 2},
    };
    constexpr std::int64_t NOW = 5 * NS + 123; // the monotonic clock at the start
    for (const row &r : rows) {
        sim_config c = quiet_config();
        c.start = 42; // replaced
        c.rate = r.rate;
        sim_board b(c);
        b.start_on_wall(NOW, r.wall_ns);
        EXPECT_TRUE(b.started()) << r.what;
        EXPECT_EQ(b.start_time(), r.first) << r.what;
        EXPECT_EQ(b.fields(0).time2, static_cast<std::uint32_t>(r.first)) << r.what;
        EXPECT_EQ(b.fields(3).time2, static_cast<std::uint32_t>(r.first + 3)) << r.what;
        EXPECT_EQ(b.due_at(0), NOW + r.first_at) << r.what;
        EXPECT_EQ(b.due(NOW + r.first_at - 1), 0u) << r.what;
        EXPECT_EQ(b.due(NOW + r.first_at), 1u) << r.what;
        const auto period = static_cast<std::int64_t>(NS / r.rate);
        EXPECT_EQ(b.due_at(7), NOW + r.first_at + 7 * period) << r.what;
        // At 1 Hz frame i arrives when the wall clock reads its second.
        if (r.rate == 1) {
            EXPECT_EQ(r.wall_ns + (b.due_at(7) - NOW), (r.first + 7) * NS) << r.what;
        }
    }
}

TEST(sim_config, survives_the_trip_through_its_text_form)
{
    sim_config c = quiet_config();
    c.rate = 2000;
    c.burst = 3;
    c.msec = 999;
    c.flags = 0x47;
    c.frames = 12;
    c.bad_mark = {1, 5};
    c.extra_count.push_back({4, 2});
    c.skip.push_back({7, -3});
    c.no_lcd = true;
    c.clock_refuse = true;
    c.pid = 1234;
    c.sim_time = true;
    c.end_signals = {15, 2};
    c.end_at = {5000000000, 7500000000};
    c.cpus = {3, 12};
    c.stop_on_syslog = true;
    c.stop_text = "REC: FG file change OK\n";
    ASSERT_TRUE(sim_wave_parse("sine:1.5:0.25", c.waves[5]));
    sim_config back;
    std::string err;
    ASSERT_TRUE(sim_config_parse(sim_config_serialize(c), back, err)) << err;
    EXPECT_EQ(sim_config_serialize(back), sim_config_serialize(c));
    EXPECT_EQ(back.waves[5].period, 0.25);
    EXPECT_EQ(back.skip[0].value, -3);
    EXPECT_EQ(back.stop_text, c.stop_text) << "blanks and newlines survive";
    EXPECT_EQ(back.end_at, c.end_at);
    EXPECT_EQ(back.cpus, c.cpus);
    c.stop_text = "";
    ASSERT_TRUE(sim_config_parse(sim_config_serialize(c), back, err)) << err;
    EXPECT_TRUE(back.stop_on_syslog) << "an empty text stops on any message";
    EXPECT_EQ(back.stop_text, "");
    EXPECT_FALSE(sim_config_parse("rate=fast", back, err));
    EXPECT_FALSE(sim_config_parse("colour=red", back, err));
    EXPECT_FALSE(sim_config_parse("cpu=-1", back, err));
}

TEST(sim_config, malformed_waves_are_refused)
{
    sim_wave w;
    for (const char *bad :
         {"", "sine", "sine:1", "sine:1:0", "sine:a:1", "const:8388608", "const:-8388609",
          "ramp:", "noise:-1:3", "noise:5", "square:1:1", "const:1:2"})
        EXPECT_FALSE(sim_wave_parse(bad, w)) << bad;
}

} // namespace
