// The simulator's notification socket: what reaches notify.txt, one line per
// message whatever the message holds.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "notify.h"

namespace
{

TEST(sim_notify, line_is_stamp_tab_message_with_newlines_escaped)
{
    struct row {
        double t;
        std::string msg;
        std::string line;
    };
    for (const auto &r : {
             row{0, "READY=1", "0.000000\tREADY=1\n"},
             row{12.3456789, "STATUS=a\nb", "12.345679\tSTATUS=a\\nb\n"},
             row{86400, "WATCHDOG=1\n", "86400.000000\tWATCHDOG=1\\n\n"},
             row{1, "", "1.000000\t\n"},
             row{2, std::string("a\0b", 3), std::string("2.000000\ta\0b\n", 13)},
         })
        EXPECT_EQ(sim_notify_line(r.t, r.msg), r.line) << r.msg;
}

TEST(sim_notify, drain_takes_every_waiting_message_in_order)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    const int out = memfd_create("notify", 0);
    ASSERT_GE(out, 0);
    EXPECT_EQ(sim_notify_drain(sv[0], out, 1.5), 0u) << "nothing waits";
    for (const char *m : {"READY=1", "STATUS=x"})
        ASSERT_EQ(send(sv[1], m, std::char_traits<char>::length(m), 0),
                  static_cast<ssize_t>(std::char_traits<char>::length(m)));
    EXPECT_EQ(sim_notify_drain(sv[0], out, 1.5), 2u);
    ASSERT_EQ(send(sv[1], "", 0, 0), 0);
    EXPECT_EQ(sim_notify_drain(sv[0], out, 2), 1u) << "an empty message is one too";
    std::string text(200, '\0');
    const ssize_t n = pread(out, text.data(), text.size(), 0);
    ASSERT_GE(n, 0);
    text.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(text, "1.500000\tREADY=1\n1.500000\tSTATUS=x\n2.000000\t\n");
    close(out);
    close(sv[0]);
    close(sv[1]);
}

} // namespace
