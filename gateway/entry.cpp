// The process entry: the platform hands control to the gateway's Main.
#include "gateway.h"

int main() { Main(); }
