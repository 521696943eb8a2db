#pragma once
// The users file: who may log in (SeedLink 4's AUTH, HTTP Basic), with the
// password's yescrypt hash, the streams each may read and the rights each
// has. One line a user, NAME:HASH:STREAMS:RIGHTS; '#' starts a comment.

#include "sl_session.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t SL_USER_NAME_MAX = 32;
constexpr size_t SL_PASSWORD_MAX = 128;

struct sl_user_t {
    std::string name;
    std::string hash;                 // crypt(3) form, "$y$..."
    std::vector<std::string> streams; // NET_STA[:LOC_B_S_SS] patterns, '*' and '?'
    std::vector<std::string> rights;  // "status": /status.json and /metrics
};

// A name: 1 to SL_USER_NAME_MAX letters, digits, '.', '_' or '-'.
[[nodiscard]] bool sl_user_name_ok(std::string_view name);
// A list of stream patterns or rights separated by commas (empty: none);
// nullopt with *err set when one is malformed.
[[nodiscard]] std::optional<std::vector<std::string>> sl_user_streams_parse(std::string_view list,
                                                                            std::string *err);
[[nodiscard]] std::optional<std::vector<std::string>> sl_user_rights_parse(std::string_view list,
                                                                           std::string *err);

// The file's text into users; false with *err naming the file (as `path`)
// and the line of the first fault.
[[nodiscard]] bool sl_users_parse(std::string_view text, const std::string &path,
                                  std::vector<sl_user_t> *users, std::string *err);
// The same from the file.
[[nodiscard]] bool sl_users_load(const std::string &path, std::vector<sl_user_t> *users,
                                 std::string *err);
// The users as the file holds them.
[[nodiscard]] std::string sl_users_format(const std::vector<sl_user_t> &users);
// Writes the file whole or not at all: a temporary file beside it, synced,
// mode 0640, renamed over it; false with *err set.
[[nodiscard]] bool sl_users_save(const std::string &path, const std::vector<sl_user_t> &users,
                                 std::string *err);

// A new hash of a password with a fresh yescrypt salt; false with *err set.
[[nodiscard]] bool sl_users_hash(std::string_view password, std::string *hash, std::string *err);

// The user whose name and password these are, or null. An unknown name
// costs the same hashing as a known one, and hashes are compared in
// constant time. Slow by design (tens of milliseconds): not for the event
// loop's thread.
[[nodiscard]] const sl_user_t *sl_users_verify(const std::vector<sl_user_t> &users,
                                               std::string_view name, std::string_view password);

// What a user may do.
[[nodiscard]] sl_access_t sl_user_access(const sl_user_t &u);
