// The process entry: the platform hands control to the gateway's Main.
#include "runtime.h"

int main(int argc, char** argv) { gateway::Main(argc, argv); }
