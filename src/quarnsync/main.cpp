#include "quarnsync/service/shell.hpp"

int main(int argc, char** argv) { return quarnsync::run_service(argc, argv); }
