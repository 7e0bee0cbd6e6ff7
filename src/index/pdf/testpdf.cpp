/*
 * Builds a small PDF as one string. Each page's lines become a text content stream, and the
 * objects are numbered in a fixed order, so page i is object 4+2i and its content is 5+2i. An xref
 * table records the byte offset of each object so a reader can find it.
 */
#include "index/pdf/testpdf.h"

#include <fmt/format.h>

namespace qmh::index::pdf::testing {

namespace {

std::string pdfString(const std::string& s) {
  std::string out = "(";
  for (char c : s) {
    // Parentheses and backslash would end or escape a PDF literal string, so each one gets a
    // backslash before it.
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

std::string pageContent(const std::vector<std::string>& lines) {
  // Starts the text at 72,760 in font F1 at 11 points with 14-point leading; T* moves down one
  // leading before each line after the first.
  std::string s = "BT\n/F1 11 Tf\n14 TL\n72 760 Td\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) s += "T*\n";
    s += pdfString(lines[i]) + " Tj\n";
  }
  return s + "ET\n";
}

}  // namespace

std::string MakePdf(const std::vector<std::vector<std::string>>& pages) {
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content per page.
  std::vector<std::string> objects;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents {} 0 R >>",
        5 + 2 * i));
    const std::string content = pageContent(pages[i]);
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }

  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's "N 0 obj"
    // header.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}





}  // namespace qmh::index::pdf::testing
