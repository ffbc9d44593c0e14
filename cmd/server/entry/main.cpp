/*
 * Runs the server's command line and returns its exit status.
 */
#include "cmd/server/run.h"

int main(int argc, char** argv) { return marbulon::servercmd::Main(argc, argv); }
