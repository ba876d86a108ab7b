// factorial-double: the Factorial double as a program of its own (see --help).
#include "factorial_double.h"

int main(int argc, char** argv) {
  return kavro::test::FactorialDoubleMain(argc, argv);
}
