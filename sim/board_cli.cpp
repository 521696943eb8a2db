#include "board_cli.h"

#include <array>
#include <string_view>

#include "board_options.h"

namespace
{

constexpr char HELP_HEAD[] = R"(NAME
    tarvik-board - the simulated ADC board and LCD bridge as kernel devices

SYNOPSIS
    tarvik-board [OPTION]...

DESCRIPTION
    Serves /dev/vorel-ad (the ADC board and its driver) and /dev/i2c-3
    (the I2C bus with the LCD bridge and its two HD44780 controllers) as
    character devices in user space (CUSE), so that the unmodified daemon
    runs against them with no preload: its opens, requests, writes and
    select readiness go through the kernel. The board and LCD are the
    models tarvik-sim uses, with the same options; the board runs in real
    time on the monotonic clock. The daemon's clock settings are real:
    run it only where the clock may be set (a throw-away guest).

    Needs the kernel's cuse module (/dev/cuse) and root. The devices exist
    while the program runs: SIGTERM, SIGINT or SIGHUP remove them and end
    it with status 0; a daemon that still holds one then gets ENODEV.
    Under the service manager ($NOTIFY_SOCKET) it sends READY=1 once both
    devices exist (Type=notify).

    The ADC device takes one open at a time (a second gets EBUSY); its
    driver buffer of 4096 frames outlives the daemon's opens, as a real
    driver's does. A fetch with nothing waiting fails with EAGAIN.

OPTIONS
  Devices
    --adc-name NAME      name of the ADC device under /dev (default:
                         vorel-ad)
    --i2c-name NAME      name of the I2C bus device under /dev (default:
                         i2c-3)
    --adc-dev MAJ:MIN    device number of the ADC device (default 0:0: the
                         kernel chooses a free major)
    --i2c-dev MAJ:MIN    device number of the I2C bus device (default 0:0)
    --no-adc             no ADC device
    --no-lcd             no I2C bus device
    --out DIR            folder for the observations (created if missing;
                         default: none are written)
    --debug              libfuse's trace of every request on standard error

  Board (it starts sending when the daemon first looks for data: the
  buffer clear, a count or fetch request, or a select on the device;
  then it goes on in real time, opened or not. Without --start its first
  frame names the next whole second of the system clock as it starts,
  and arrives as that second begins: at 1 Hz every frame comes at the
  start of the second it names, so that a clock set from it is right)
    --frames N           the board sends N frames, then no more
)";

constexpr char HELP_TAIL[] = R"(
    --help               show this text

OBSERVATIONS (in --out DIR; the times are seconds since tarvik-board
started)
    lcd.txt             the screen as it is now: 4 lines of 40 characters
    lcd-transfers.txt   one line per I2C write: the time, then the bytes
                        in hex
    lcd-errors.txt      writes the bridge or the controllers refused
    tx-packets.txt      one line per command packet, bytes in hex
    frames.txt          tallies of the ADC driver ("name value" lines),
                        rewritten at most once a second and at the end

EXIT STATUS
    0 after a stop signal; 1 when the devices could not be set up or were
    taken away; 2 for a usage error.

EXAMPLE
    A unit that starts before the daemon's (Type=notify: the nodes exist
    when the daemon's DeviceAllow= is resolved):
        [Unit]
        Before=tarvik.service
        [Service]
        Type=notify
        ExecStart=/usr/local/bin/tarvik-board --out /var/lib/tarvik-board
)";

// A name under /dev: letters, digits, '.', '_', '-', at most 64.
bool name_ok(std::string_view s)
{
    if (s.empty() || s.size() > 64 || s[0] == '.')
        return false;
    for (const char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

// "MAJOR:MINOR" within the kernel's 12 and 20 bits.
bool devnum_ok(std::string_view s, unsigned &major, unsigned &minor)
{
    const std::size_t colon = s.find(':');
    std::int64_t ma = 0;
    std::int64_t mi = 0;
    if (colon == std::string_view::npos || !sim_parse_i64(s.substr(0, colon), ma) ||
        !sim_parse_i64(s.substr(colon + 1), mi) || ma < 0 || ma > 4095 || mi < 0 || mi > 0xFFFFF)
        return false;
    major = static_cast<unsigned>(ma);
    minor = static_cast<unsigned>(mi);
    return true;
}

} // namespace

std::string board_cli_help()
{
    return std::string(HELP_HEAD) + BOARD_OPTIONS_HELP + HELP_TAIL;
}

bool board_cli_parse(int argc, char **argv, board_cli &cli, std::string &err)
{
    board_cli c;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string val;
        bool have_val = false;
        if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            val = a.substr(eq + 1);
            a = a.substr(0, eq);
            have_val = true;
        }
        const bool takes_value = board_option_is(a) || a == "--adc-name" || a == "--i2c-name" ||
                                 a == "--adc-dev" || a == "--i2c-dev" || a == "--out";
        const bool is_flag = a == "--no-adc" || a == "--no-lcd" || a == "--debug" || a == "--help";
        if (!takes_value && !is_flag) {
            err = a.rfind("-", 0) == 0 ? "unknown option " + a : "unexpected argument '" + a + "'";
            return false;
        }
        if (is_flag && have_val) {
            err = a + " takes no value";
            return false;
        }
        if (takes_value && !have_val) {
            if (i + 1 >= argc) {
                err = a + " needs a value";
                return false;
            }
            val = argv[++i];
        }
        bool ok = true;
        if (a == "--help")
            c.help = true;
        else if (a == "--no-adc")
            c.cfg.no_adc = true;
        else if (a == "--no-lcd")
            c.cfg.no_lcd = true;
        else if (a == "--debug")
            c.debug = true;
        else if (a == "--out")
            ok = !val.empty() && (c.out = val, true);
        else if (a == "--adc-name")
            ok = name_ok(val) && (c.adc_name = val, true);
        else if (a == "--i2c-name")
            ok = name_ok(val) && (c.i2c_name = val, true);
        else if (a == "--adc-dev")
            ok = devnum_ok(val, c.adc_major, c.adc_minor);
        else if (a == "--i2c-dev")
            ok = devnum_ok(val, c.i2c_major, c.i2c_minor);
        else if (a == "--start")
            ok = board_option_apply(a, val, c.cfg, c.replay) && (c.start_given = true);
        else
            ok = board_option_apply(a, val, c.cfg, c.replay);
        if (!ok) {
            err = "bad value for " + a + ": '" + val + "'";
            return false;
        }
    }
    if (c.cfg.no_adc && c.cfg.no_lcd && !c.help) {
        err = "--no-adc and --no-lcd: no device left to serve";
        return false;
    }
    if (!c.cfg.no_adc && !c.cfg.no_lcd && c.adc_name == c.i2c_name) {
        err = "both devices named " + c.adc_name;
        return false;
    }
    if (!c.cfg.no_adc && !c.cfg.no_lcd && c.adc_major != 0 && c.adc_major == c.i2c_major &&
        c.adc_minor == c.i2c_minor) {
        err = "both devices numbered " + std::to_string(c.adc_major) + ":" +
              std::to_string(c.adc_minor);
        return false;
    }
    cli = std::move(c);
    return true;
}
