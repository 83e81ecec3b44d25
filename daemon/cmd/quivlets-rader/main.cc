#include "daemon.h"

int main(int argc, char** argv) {
  quiv::rader::HoldStopSignals();
  return quiv::rader::Run(argc, argv);
}
