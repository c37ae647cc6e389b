// tovrel-cli: the command-line front-end of the firmware updater.
#include "cli/Cli.h"

int main(int argc, char** argv) { return tovrel::cli::Main(argc, argv); }
