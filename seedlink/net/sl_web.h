#pragma once
// The live view: a page at "/" and its few assets, built into the program,
// that show the six channels in a browser from the WebSocket path.

#include <optional>
#include <string_view>

struct sl_web_file_t {
    std::string_view path; // the exact request path it answers
    std::string_view type; // Content-Type
    std::string_view body;
};

// Whether the page was built into this program (Node was there at build time).
[[nodiscard]] bool sl_web_built();

// Serves the page or not (on by default); set once before the server starts.
void sl_web_on_set(bool on);
[[nodiscard]] bool sl_web_on_get();

// The file that answers this request path exactly, if the page is served.
[[nodiscard]] std::optional<sl_web_file_t> sl_web_find(std::string_view path);
