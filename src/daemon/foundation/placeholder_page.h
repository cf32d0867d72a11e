#pragma once
// The page velk puts where an application has none of its own yet: the first "index.html" of an
// application's project folder, and the local app server's answer for a project without one.

#include <string>
#include <string_view>
#include <vector>

namespace velk::daemon::foundation {

// The comment in every placeholder page: a page that carries it is velk's and may be replaced.
inline constexpr std::string_view kPlaceholderMarker = "velk-placeholder";

// What one placeholder page says; the frame (head, marker, dark theme) is the same for all.
struct PlaceholderPage {
  std::string title;                 // HTML, escaped by the caller
  std::vector<std::string> styles;   // CSS rules after the theme's own
  std::vector<std::string> content;  // lines of HTML inside <main>
};

std::string placeholder_page_html(const PlaceholderPage& page);

}  // namespace velk::daemon::foundation
