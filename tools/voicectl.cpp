// voicectl: drives voiced through its FIFOs as a companion would (see voicectl --help).
#include "client/cli.h"

int main(int argc, char** argv) { return voiced::client::run_voicectl(argc, argv); }
