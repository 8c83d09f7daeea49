#include "entry.h"

int main(int argc, char** argv) { corvel::mainEntry(argc, argv); }
