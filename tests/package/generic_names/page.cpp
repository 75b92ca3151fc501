// A page with globals of its own named as the gateway's inner procedures
// and records are: only the page API and `request` are the gateway's.
#include <string>

#include "gateway.h"

int response = 7;
const char* channel = "own";
int RunRequest() { return response * 6; }
void Main(int argc, char** argv) { (void)argc, (void)argv; }
int SendHeld = 1;
int LoadRequest = 2;
std::string programName = "mine";

void RenderPage() {
  WritePageStart("Generic names");
  WriteLine("response " + std::to_string(response) + ", channel " + channel + ", RunRequest " +
            std::to_string(RunRequest()) + ", " + programName + ", " + std::to_string(SendHeld + LoadRequest));
  WritePageEnd();
}
