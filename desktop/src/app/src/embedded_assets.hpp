#pragma once
// What the build compiles in from outside the sources: the built front end,
// the content-security hash of its script and the window icon (written by
// embed/embed_assets.cpp).

#include <span>
#include <string_view>

#include "shell/context.hpp"

namespace quarro_app::embedded {

// Keyed by URL path ("/index.html", "/assets/…"), in key order.
std::span<const shell::Asset> assets();
// "'sha256-<base64>'" of the page's inline script, or of the module script it
// loads when it has none inline.
std::string_view csp_script_hash();
// 32 x 32, RGBA, top row first.
shell::Icon icon();

}  // namespace quarro_app::embedded
