// A page that fails as a careless page might: ?substr takes a substring
// past the end of the query (std::out_of_range), ?int throws what is no
// exception at all. Any other query gets a short page.
#include <string>

#include "gateway.h"

void RenderPage() {
  WritePageStart("Throwing");
  if (request.queryString == "substr") WriteLine(request.queryString.substr(100));
  if (request.queryString == "int") throw 42;
  WriteLine("query " + EscapeHtml(request.queryString) + "<br>");
  WritePageEnd();
}
