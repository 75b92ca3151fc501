// The page's own markup, token by token; anything else that looks like
// markup came from the request.
#include "stray_markup.h"

#include <span>
#include <string>

namespace {

// The length of the token that text holds at i, or 0 when none does.
std::size_t TokenLengthAt(std::string_view text, std::size_t i, std::span<const std::string_view> tokens) {
  for (std::string_view token : tokens) {
    if (text.substr(i, token.size()) == token) return token.size();
  }
  return 0;
}

}  // namespace

std::size_t FindStrayMarkup(std::string_view response, std::string_view adminAddress) {
  const std::string anchor = "<A HREF=\"mailto:" + std::string(adminAddress) + "\">";
  const std::string_view kTags[] = {
      "<HTML>", "</HTML>", "<HEAD>", "</HEAD>", "<TITLE>", "</TITLE>", "<BODY>", "</BODY>",
      "<Center>", "</Center>", "<H1>", "</H1>", "<H2>", "</H2>", "<hr>", "<br>", "<PRE>",
      "</PRE>", "<I>", "</I>", "<ADDRESS>", "</ADDRESS>", "</A>", anchor};
  const std::string_view kReferences[] = {"&amp;", "&lt;", "&gt;", "&quot;"};
  std::size_t i = 0;
  while ((i = response.find_first_of("<>\"&", i)) != std::string_view::npos) {
    char c = response[i];
    std::size_t matched = c == '&' ? TokenLengthAt(response, i, kReferences)
                                   : TokenLengthAt(response, i, kTags);
    if (matched == 0) return i;
    i += matched;
  }
  return std::string_view::npos;
}

