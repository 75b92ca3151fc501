// The process entry: the platform hands control to the gateway's Main.
#include "internal.h"

int main(int argc, char** argv) { Main(argc, argv); }
