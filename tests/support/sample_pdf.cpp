/*
 * Builds both kinds of document as strings in memory and writes them out through one shared
 * helper. The PDF is assembled as a list of object bodies first and serialized afterwards, because
 * its cross-reference table needs the byte offset of each object. The PostScript needs no offsets
 * and is simply appended page by page.
 */
#include "sample_pdf.h"

#include <cstddef>
#include <cstdio>
#include <fstream>

namespace qx770::test {

std::string FourBySixPdf(const std::vector<std::string>& pageContents) {
  // Objects: 1 catalog, 2 page tree, then a page and its content per page.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (std::size_t p = 0; p < pageContents.size(); ++p) {
    const std::string& content = pageContents[p];
    // Page p takes object 3 + 2p and its content 4 + 2p: the first page is 3 and 4, the second 5
    // and 6. The push order below must match, since an object's number is its index plus one.
    kids += std::to_string(3 + 2 * p) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents " + std::to_string(4 + 2 * p) +
                      " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  // Object 2 was held open with an empty string, as its list of kids is known only now.
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageContents.size()) + " >>";
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The extra entry is number 0, the head of the free list: two pages make six objects and "0 7".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[32];
    // Each entry must be exactly 20 bytes, which is why a space stands before the newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

namespace {

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check flushes the buffer, so a write that fails only then still gives
  // false.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

bool WriteFourBySixPdf(const std::string& path, const std::vector<std::string>& pageContents) {
  return WriteText(path, FourBySixPdf(pageContents));
}

std::string FourBySixPostScript(const std::vector<std::string>& pagePaintings) {
  std::string ps = "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 288 432\n%%Pages: " + std::to_string(pagePaintings.size()) +
                   "\n%%EndComments\n%%BeginSetup\n<< /PageSize [288 432] >> setpagedevice\n%%EndSetup\n";
  for (std::size_t p = 0; p < pagePaintings.size(); ++p)
    ps += "%%Page: " + std::to_string(p + 1) + " " + std::to_string(p + 1) + "\n" + pagePaintings[p] + "\nshowpage\n";
  return ps + "%%Trailer\n%%EOF\n";
}

bool WriteFourBySixPostScript(const std::string& path, const std::vector<std::string>& pagePaintings) {
  return WriteText(path, FourBySixPostScript(pagePaintings));
}

}  // namespace qx770::test
