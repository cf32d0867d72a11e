#include "daemon/foundation/placeholder_page.h"

namespace velk::daemon::foundation {

std::string placeholder_page_html(const PlaceholderPage& page) {
  std::string html;
  html += "<!doctype html>\n";
  html += "<html lang=\"en\">\n";
  html += "  <head>\n";
  html += "    <meta charset=\"utf-8\" />\n";
  html += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n";
  html += "    <meta name=\"robots\" content=\"noindex\" />\n";
  html += "    <!-- ";
  html += kPlaceholderMarker;
  html += " -->\n";
  html += "    <title>" + page.title + "</title>\n";
  html += "    <style>\n";
  html += "      :root { color-scheme: dark; font-family: Inter, system-ui, sans-serif; }\n";
  html += "      body { margin: 0; background: #0f172a; color: #e2e8f0; }\n";
  for (const auto& style : page.styles) html += "      " + style + "\n";
  html += "    </style>\n";
  html += "  </head>\n";
  html += "  <body>\n";
  html += "    <main>\n";
  for (const auto& line : page.content) html += "      " + line + "\n";
  html += "    </main>\n";
  html += "  </body>\n";
  html += "</html>\n";
  return html;
}

}  // namespace velk::daemon::foundation
