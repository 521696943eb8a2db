#include "e2e.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace e2e
{

namespace
{

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

} // namespace

const char *launcher_path()
{
    return TARVIK_E2E_LAUNCHER;
}
const char *daemon_path()
{
    return TARVIK_E2E_DAEMON;
}
const char *preload_path()
{
    return TARVIK_E2E_PRELOAD;
}
const char *probe_path()
{
    return TARVIK_E2E_PROBE;
}
const char *sanitizers()
{
    return TARVIK_E2E_SANITIZE;
}

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string> &more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

std::int64_t utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {
    };
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&t));
}

std::vector<std::uint8_t> hex(std::string_view text)
{
    std::vector<std::uint8_t> out;
    std::istringstream in{std::string(text)};
    std::string tok;
    while (in >> tok)
        out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

sim_run::sim_run()
{
    std::string tmpl = (fs::temp_directory_path() / "tarvik-e2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    fs::create_directories(data_dir());
    fs::create_directories(out_dir());
}

sim_run::~sim_run()
{
    if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "run folder kept: %s\n", dir_.c_str());
        return;
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

int sim_run::run(const std::vector<std::string> &args, int timeout_s)
{
    std::vector<std::string> all{launcher_path(), "--daemon",     daemon_path(),
                                 "--lib",         preload_path(), "--data",
                                 data_dir(),      "--out",        out_dir()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir_ + "/launcher-stdout.txt";
    const std::string err = dir_ + "/launcher-stderr.txt";
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int n = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || n < 0)
            _exit(126);
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "tarvik-sim took longer than " << timeout_s << " s; stopping it";
            kill(pid, SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

std::string sim_run::write(const std::string &name, std::string_view content) const
{
    const std::string path = dir_ + "/" + name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

std::string sim_run::out_file(const std::string &name) const
{
    return read_all(out_dir() + "/" + name);
}

std::string sim_run::launcher_stdout() const
{
    return read_all(dir_ + "/launcher-stdout.txt");
}

std::string sim_run::launcher_stderr() const
{
    return read_all(dir_ + "/launcher-stderr.txt");
}

std::vector<syslog_line> sim_run::syslog() const
{
    std::vector<syslog_line> out;
    for (const auto &line : lines_of(out_file("syslog.txt"))) {
        const std::size_t tab = line.find('\t');
        syslog_line l;
        if (tab != std::string::npos) {
            l.prio = std::atoi(line.substr(0, tab).c_str());
            l.text = line.substr(tab + 1);
        } else {
            l.text = line;
        }
        out.push_back(l);
    }
    return out;
}

bool sim_run::syslog_has(int prio, std::string_view text) const
{
    const auto lines = syslog();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const syslog_line &l) { return l.prio == prio && l.text == text; });
}

std::array<std::string, 4> sim_run::lcd() const
{
    std::array<std::string, 4> rows;
    const auto lines = lines_of(out_file("lcd.txt"));
    for (std::size_t r = 0; r < rows.size() && r < lines.size(); ++r)
        rows[r] = lines[r];
    return rows;
}

std::vector<lcd_transfer> sim_run::lcd_transfers() const
{
    std::vector<lcd_transfer> out;
    for (const auto &line : lines_of(out_file("lcd-transfers.txt"))) {
        const std::size_t sp = line.find(' ');
        lcd_transfer t;
        t.time = std::atof(line.substr(0, sp).c_str());
        if (sp != std::string::npos)
            t.bytes = hex(line.substr(sp + 1));
        out.push_back(t);
    }
    return out;
}

std::vector<std::string> sim_run::lcd_errors() const
{
    return lines_of(out_file("lcd-errors.txt"));
}

std::vector<std::vector<std::uint8_t>> sim_run::tx_packets() const
{
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto &line : lines_of(out_file("tx-packets.txt")))
        out.push_back(hex(line));
    return out;
}

std::vector<clock_setting> sim_run::clock_settings() const
{
    std::vector<clock_setting> out;
    for (const auto &line : lines_of(out_file("clock.txt"))) {
        std::istringstream in(line);
        clock_setting c;
        std::string date, time;
        in >> c.epoch >> date >> time >> c.when >> c.call;
        c.utc = date + " " + time;
        out.push_back(c);
    }
    return out;
}

std::vector<notify_message> sim_run::notify() const
{
    std::vector<notify_message> out;
    for (const auto &line : lines_of(out_file("notify.txt"))) {
        const std::size_t tab = line.find('\t');
        notify_message m;
        m.time = std::atof(line.substr(0, tab).c_str());
        if (tab != std::string::npos)
            m.text = line.substr(tab + 1);
        out.push_back(m);
    }
    return out;
}

std::map<std::string, long long> sim_run::frames() const
{
    std::map<std::string, long long> out;
    for (const auto &line : lines_of(out_file("frames.txt"))) {
        std::istringstream in(line);
        std::string key;
        long long v = 0;
        if (in >> key >> v)
            out[key] = v;
    }
    return out;
}

std::vector<std::string> sim_run::data_files() const
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(data_dir(), ec))
        if (e.is_regular_file())
            out.push_back(fs::relative(e.path(), data_dir()).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string sim_run::data_file(const std::string &rel) const
{
    return read_all(data_dir() + "/" + rel);
}

} // namespace e2e

namespace
{

// The launcher needs root for its mount namespace; without it every
// end-to-end test is skipped, saying so, rather than failed.
class root_required : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "end-to-end runs need root (the simulator's private mount namespace)";
    }
};

[[maybe_unused]] const auto *const root_env =
    ::testing::AddGlobalTestEnvironment(new root_required);

} // namespace
