#include "formats/page_style.h"

#include "core/utf8.h"

std::string html(const std::string& text, bool lines) {
  std::string out;
  for (const char c : valid_utf8(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n':
      case '\t': out += lines ? c : ' '; break;
      default: out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out;
}

const std::string& page_css() {
  static const std::string css =
      "body{font:15px/1.4 system-ui,sans-serif;margin:0 auto;max-width:1100px;padding:0 12px;"
      "color:#1d1d1d;background:#fafafa}\n"
      "header h1{margin:16px 0 0;font-size:24px}header p{margin:2px 0 16px;color:#555}\n"
      "a{color:#2a5db0}\n"
      "h2.group{margin:22px 0 8px;font-size:17px;color:#555}\n"
      ".licence{background:#fff;border:1px solid #ddd;border-left:8px solid #999;"
      "border-radius:4px;margin:0 0 14px;padding:8px 12px;overflow-x:auto}\n"
      ".licence h2{margin:0;font-size:19px}.verdict{font-weight:normal;font-size:15px;"
      "padding:1px 8px;border-radius:10px;margin-left:6px}\n"
      ".bad{border-left-color:#c0392b}.bad .verdict{background:#c0392b;color:#fff}\n"
      ".risk{border-left-color:#d68910}.risk .verdict{background:#f5b041;color:#1d1d1d}\n"
      ".good{border-left-color:#1e8449}.good .verdict{background:#1e8449;color:#fff}\n"
      ".unknown .verdict{background:#ddd}\n"
      ".exhausted{border-left-color:#8e44ad}.exhausted .verdict{background:#8e44ad;color:#fff}\n"
      ".expiring{border-left-color:#d68910}.expiring .verdict{background:#fdebd0;color:#1d1d1d}\n"
      ".busy{border-left-color:#b7950b}.busy .verdict{background:#fcf3cf;color:#1d1d1d}\n"
      ".fault{border-left-color:#6b6b6b}.fault .verdict{background:#6b6b6b;color:#fff}"
      ".fault .problem{color:#1d1d1d}\n"
      ".checked{margin:2px 0;color:#555;font-size:13px}.problem{color:#c0392b;margin:4px 0}\n"
      "table{border-collapse:collapse;margin-top:6px;width:100%;table-layout:fixed}\n"
      "th:nth-child(1){width:16%}th:nth-child(2){width:20%}th:nth-child(3){width:34%}"
      "th:nth-child(4){width:12%}th:nth-child(5){width:18%}td{overflow-wrap:anywhere}\n"
      "th,td{text-align:left;padding:3px 10px 3px 0;vertical-align:middle}\n"
      "th{font-weight:600;font-size:13px;color:#555;border-bottom:1px solid #ddd}\n"
      "tr.down .state{color:#c0392b;font-weight:600}.since{color:#555;font-weight:normal;"
      "font-size:13px;display:block}\n"
      ".spark{display:block;background:#f3f6fb}\n"
      "table.features th:nth-child(1){width:30%}table.features th:nth-child(2){width:34%}"
      "table.features th:nth-child(3){width:10%}table.features th:nth-child(4){width:26%}\n"
      ".bar{vertical-align:middle}.version,.from{color:#555;font-size:13px}"
      "tr.full .seats{font-weight:600;color:#c0392b}tr.nearly .seats{font-weight:600}\n"
      ".expiry.expired,.expiry.soon,.expiry.ended{font-weight:600;color:#a04000}.expiry.critical{color:#c0392b}table.features strong{font-size:12px;"
      "border:1px solid currentColor;border-radius:3px;padding:0 3px;margin-left:4px}\n"
      "details ul{margin:4px 0;padding-left:20px;font-size:13px}summary{cursor:pointer;color:#2a5db0}\n"
      ".failures ol{padding-left:20px}.failures time{color:#555;font-size:13px}"
      ".recovery{color:#1e8449}\n"
      ".received{color:#555}pre.report{background:#fff;border:1px solid #ddd;padding:8px 10px;"
      "white-space:pre-wrap;overflow-wrap:anywhere}\n"
      "@media (max-width:600px){body{font-size:14px}.licence{padding:6px 8px}"
      "table,tbody,tr,td{display:block}tr:first-child{display:none}"
      "table.features td:nth-child(1){font-weight:600}td.queued::after{content:\" queued\"}"
      "tr.server{border-top:1px solid #eee;padding:4px 0}td{padding:1px 0}}\n";
  return css;
}
