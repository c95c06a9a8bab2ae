// The reference triode stage against ngspice: the same circuit, with Koren's
// equations as behavioural current sources, driven hard enough to draw grid
// current and to cut off, must give the same output over one second.

#include "valvesim/Stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
constexpr double sampleRate = 384000.0;
constexpr double seconds = 1.0;

double testInput (double t)
{
    return 3.0 * std::sin (2.0 * M_PI * 220.0 * t) + 0.5 * std::sin (2.0 * M_PI * 3100.0 * t);
}

bool ngspiceAvailable()
{
    return std::system ("command -v ngspice > /dev/null 2>&1") == 0;
}

std::string netlist (const valvesim::StageDescription& d, const std::string& outputFile)
{
    const auto& v = d.triode;
    std::ostringstream s;
    s.precision (12);
    s << "* 12AX7 common-cathode stage\n"
      << "VIN1 in mid SIN(0 3 220)\n"
      << "VIN2 mid 0 SIN(0 0.5 3100)\n"
      << "VB bplus 0 DC " << d.supplyVolts << "\n"
      << "RS in g " << d.gridStopper << "\n"
      << "RGL g 0 " << d.gridLeak << "\n"
      << "CGP g p " << d.gridPlateCapacitor << "\n"
      << "RP bplus p " << d.plateResistor << "\n"
      << "RK k 0 " << d.cathodeResistor << "\n"
      << "CK k 0 " << d.cathodeCapacitor << "\n"
      << "CC p out " << d.couplingCapacitor << "\n"
      << "RO out 0 " << d.loadResistor << "\n"
      // ngspice has no signed power: pwr(uramp(x), ex) is x^ex for x > 0 and 0 otherwise.
      << "BP p k I = (2/" << v.kg1 << ")*pwr(uramp(v(p,k)/" << v.kp << "*ln(1+exp(" << v.kp << "*(1/" << v.mu
      << "+v(g,k)/sqrt(" << v.kvb << "+v(p,k)*v(p,k)))))),"
      << v.ex << ")\n"
      << "BG g k I = " << d.gridCurrent.k << "*pwr(uramp(v(g,k)),1.5)\n"
      << ".options reltol=1e-5 abstol=1e-12 vntol=1e-7\n"
      << ".control\n"
      << "set filetype=ascii\n"
      << "tran " << 1.0 / sampleRate << " " << seconds << " 0 " << 1.0 / sampleRate << "\n"
      << "linearize v(out)\n"
      << "wrdata " << outputFile << " v(out)\n"
      << "quit\n"
      << ".endc\n"
      << ".end\n";
    return s.str();
}
} // namespace

TEST (ValveStageCrossCheck, TriodeStageMatchesNgspice)
{
    if (! ngspiceAvailable())
        GTEST_SKIP() << "ngspice is not installed";

    auto description = valvesim::describeStage (valvesim::ValveType::triode, valvesim::DriveVariant::overdrive);
    description.gridVoltsPerUnit = 1.0;
    description.outputScale = 1.0;

    const char* home = std::getenv ("HOME"); // a fresh temporary folder (test main)
    ASSERT_NE (home, nullptr);
    const std::string folder (home);
    const std::string netlistFile = folder + "/triode.cir";
    const std::string outputFile = folder + "/triode.txt";
    {
        std::ofstream file (netlistFile);
        file << netlist (description, outputFile);
    }
    const std::string command = "ngspice -b '" + netlistFile + "' > '" + folder + "/ngspice.log' 2>&1";
    ASSERT_EQ (std::system (command.c_str()), 0) << "ngspice failed; see " << folder << "/ngspice.log";

    std::vector<double> spice;
    {
        std::ifstream file (outputFile);
        double t = 0.0, value = 0.0;
        while (file >> t >> value)
            spice.push_back (-value); // the stage's output is taken non-inverting
    }
    const auto numSamples = (size_t) std::llround (seconds * sampleRate);
    ASSERT_GE (spice.size(), numSamples);

    valvesim::ValveStage stage (description, sampleRate);
    double errorEnergy = 0.0, signalEnergy = 0.0;
    for (size_t n = 0; n < numSamples; ++n)
    {
        // Sample 0 is the operating point, where both start.
        const double y = n == 0 ? 0.0 : (stage.processSample (testInput ((double) n / sampleRate)), stage.lastOutputVolts());
        errorEnergy += (y - spice[n]) * (y - spice[n]);
        signalEnergy += spice[n] * spice[n];
    }
    const double esr = errorEnergy / signalEnergy;
    EXPECT_LT (esr, 1.0e-2);
    std::printf ("triode stage against ngspice: error-to-signal ratio %.3g\n", esr);

    // The stage is really driven into grid current and cut-off: far from linear.
    double peakPositive = 0.0, peakNegative = 0.0;
    for (double v : spice)
    {
        peakPositive = std::max (peakPositive, v);
        peakNegative = std::min (peakNegative, v);
    }
    EXPECT_GT (std::abs (peakPositive + peakNegative), 0.02 * (peakPositive - peakNegative));
}
