// nbdkit-tarvik-card-plugin.so: the board test bed's lossy card served over
// NBD by nbdkit, for qemu's data disk. The connection's end without a flush
// is the power cut: whatever the guest wrote since its last flush is then
// dropped, or kept in part (card_model::cut).
//   nbdkit -U SOCKET nbdkit-tarvik-card-plugin.so file=IMAGE seed=N [log=FILE] [name=NAME]
//     file  the card's image (raw), kept; seed  the cut's random choices;
//     log   a line per connection's end (card_cut_describe) appended to FILE,
//           after NAME and a blank when a name is given
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "card_model.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_CONNECTIONS

namespace
{

std::string image;
std::string log_path;
std::string name;
std::uint64_t seed = 0;
int image_fd = -1;
std::unique_ptr<card_model> card;
std::uint64_t flushes = 0;

int fail(int rc, const char *what)
{
    nbdkit_error("%s: %s", what, std::strerror(-rc));
    nbdkit_set_error(-rc);
    return -1;
}

int card_config(const char *key, const char *value)
{
    if (std::strcmp(key, "file") == 0)
        image = value;
    else if (std::strcmp(key, "log") == 0)
        log_path = value;
    else if (std::strcmp(key, "name") == 0)
        name = value;
    else if (std::strcmp(key, "seed") == 0)
        return nbdkit_parse_uint64_t("seed", value, &seed);
    else {
        nbdkit_error("unknown parameter '%s'", key);
        return -1;
    }
    return 0;
}

int card_config_complete()
{
    if (image.empty()) {
        nbdkit_error("file=IMAGE is needed");
        return -1;
    }
    image_fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st {
    };
    if (image_fd < 0 || fstat(image_fd, &st) != 0) {
        nbdkit_error("%s: %s", image.c_str(), std::strerror(errno));
        return -1;
    }
    if (st.st_size % CARD_SECTOR != 0) {
        nbdkit_error("%s: not a whole number of %u-byte sectors", image.c_str(), CARD_SECTOR);
        return -1;
    }
    card = std::make_unique<card_model>(image_fd, static_cast<std::uint64_t>(st.st_size));
    return 0;
}

void card_unload()
{
    card.reset();
    if (image_fd >= 0)
        ::close(image_fd);
}

void *card_open(int)
{
    return card.get();
}

// The connection's end: a clean one has flushed, a power cut has not.
void card_close(void *)
{
    card_cut_t cut;
    const int rc = card->cut(seed, cut);
    ++seed; // a later connection cuts otherwise
    const std::string line = (name.empty() ? "" : name + " ") + card_cut_describe(cut) +
                             ", after " + std::to_string(flushes) + " flushes" +
                             (rc != 0 ? std::string(", ") + std::strerror(-rc) : "");
    nbdkit_debug("%s", line.c_str());
    if (!log_path.empty())
        if (FILE *f = std::fopen(log_path.c_str(), "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    flushes = 0;
}

int64_t card_get_size(void *)
{
    return static_cast<int64_t>(card->size());
}

int card_yes(void *)
{
    return 1;
}

int card_no(void *)
{
    return 0;
}

int card_can_fua(void *)
{
    return NBDKIT_FUA_NATIVE;
}

int card_block_size(void *, uint32_t *minimum, uint32_t *preferred, uint32_t *maximum)
{
    *minimum = CARD_SECTOR;
    *preferred = 4096;
    *maximum = 32 * 1024 * 1024;
    return 0;
}

int card_pread(void *, void *buf, uint32_t count, uint64_t offset, uint32_t)
{
    const int rc = card->read({static_cast<std::uint8_t *>(buf), count}, offset);
    return rc == 0 ? 0 : fail(rc, "read");
}

int card_pwrite(void *, const void *buf, uint32_t count, uint64_t offset, uint32_t flags)
{
    const int rc = card->write({static_cast<const std::uint8_t *>(buf), count}, offset,
                               (flags & NBDKIT_FLAG_FUA) != 0);
    return rc == 0 ? 0 : fail(rc, "write");
}

int card_flush(void *, uint32_t)
{
    ++flushes;
    const int rc = card->flush();
    return rc == 0 ? 0 : fail(rc, "flush");
}

nbdkit_plugin plugin = [] {
    nbdkit_plugin p{};
    p.name = "tarvik-card";
    p.longname = "the board test bed's lossy card";
    p.version = "1";
    p.unload = card_unload;
    p.config = card_config;
    p.config_complete = card_config_complete;
    p.config_help = "file=IMAGE seed=N [log=FILE] [name=NAME]";
    p.open = card_open;
    p.close = card_close;
    p.get_size = card_get_size;
    p.can_write = card_yes;
    p.can_flush = card_yes;
    p.can_trim = card_no;
    p.can_multi_conn = card_no;
    p.can_fua = card_can_fua;
    p.block_size = card_block_size;
    p.pread = card_pread;
    p.pwrite = card_pwrite;
    p.flush = card_flush;
    return p;
}();

} // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
