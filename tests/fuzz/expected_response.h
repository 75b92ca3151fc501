// What the program must answer to a whole request, worked out from the
// references and the page templates of the test tree, never from the
// gateway.
#pragma once

#include <string>
#include <vector>

#include "references.h"

struct ModelRequest {
  std::vector<std::string> environment;  // NAME=value entries, none empty
  std::string input;                     // standard input, whole
  bool outputIsFile = false;
  std::string fileBefore;                // bytes in the output file before the start
};

struct ModelResponse {
  int exitStatus = 0;
  std::string output;  // the whole output: file contents, or what a pipe carried
  std::string body;    // the request body as read
  std::size_t inputTaken = 0;  // bytes taken from standard input: never past CONTENT_LENGTH
  std::vector<ReferenceField> fields;  // placeholder first; none when loading failed
};

ModelResponse ExpectResponse(const ModelRequest& request, const std::string& adminAddress);
