// The page module of the fields page: each decoded form field of the
// request, the body's first, then the query string's, as name = value.
#include <cstddef>
#include <string>

#include "gateway.h"

void RenderPage() {
  WritePageStart("Fields");
  WriteLine("<H2>Form fields</H2>");
  // Entry 0 is the gateway's placeholder, not a field.
  for (std::size_t i = 1; i < request.fields.size(); ++i) {
    const FormField& field = request.fields[i];
    WriteLine(EscapeHtml(field.name) + " = " + EscapeHtml(field.value) + "<br>");
  }
  WritePageEnd();
}
