#ifndef SEATWATCH_PAGE_STYLE_H_
#define SEATWATCH_PAGE_STYLE_H_

#include <string>

// What every seatwatch page shares: one look, and text from outside made
// safe in it.

// Text from outside (names, hosts, reasons) as HTML text or attribute;
// `lines` keeps line feeds and tabs, for preformatted text. Bytes that are
// not UTF-8 become U+FFFD.
std::string html(const std::string& text, bool lines = false);

// The pages' style sheet: served as /style.css by the exporter, written
// inline into a page that stands alone.
const std::string& page_css();

#endif  // SEATWATCH_PAGE_STYLE_H_
