// The reference valve stages against ngspice: the same circuit, with Koren's
// equations as behavioural current sources, driven hard enough to draw grid
// current and to cut off, must give the same output over one second.

#include "valvesim/Stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
constexpr double sampleRate = 384000.0;
constexpr double seconds = 1.0;

struct CrossCheckCase
{
    const char* name;
    valvesim::ValveType type;
    double lowVolts;  // 220 Hz amplitude at the input
    double highVolts; // 3.1 kHz amplitude at the input
};

void PrintTo (const CrossCheckCase& c, std::ostream* os) { *os << c.name; }

// Each stage is driven well past its bias: into grid current on one half-wave and
// into cut-off on the other.
const CrossCheckCase crossCheckCases[] = {
    { "triode", valvesim::ValveType::triode, 3.0, 0.5 },
    { "pentode1", valvesim::ValveType::pentode1, 12.0, 1.5 },
    { "pentode2", valvesim::ValveType::pentode2, 18.0, 2.0 },
};

bool ngspiceAvailable()
{
    return std::system ("command -v ngspice > /dev/null 2>&1") == 0;
}

// Koren's triode plate current, plate to cathode. ngspice has no signed power:
// pwr(uramp(x), ex) is x^ex for x > 0 and 0 otherwise.
std::string triodeSource (const valvesim::TriodeParams& v)
{
    std::ostringstream s;
    s.precision (12);
    s << "BP p k I = (2/" << v.kg1 << ")*pwr(uramp(v(p,k)/" << v.kp << "*ln(1+exp(" << v.kp << "*(1/" << v.mu
      << "+v(g,k)/sqrt(" << v.kvb << "+v(p,k)*v(p,k)))))),"
      << v.ex << ")\n";
    return s.str();
}

// Koren's pentode: the plate current with its knee, and the screen current. The
// screen voltage is taken as at least 1 V, as in the stage.
std::string pentodeSources (const valvesim::PentodeParams& v)
{
    std::ostringstream s;
    s.precision (12);
    s << "BP p k I = (2/" << v.kg1 << ")*pwr(uramp(max(v(s,k),1)/" << v.kp << "*ln(1+exp(" << v.kp << "*(1/" << v.mu
      << "+v(g,k)/max(v(s,k),1))))),"
      << v.ex << ")*atan(v(p,k)/" << v.kvb << ")\n"
      << "BS s k I = pwr(uramp(v(s,k)/" << v.mu << "+v(g,k))," << v.ex << ")/" << v.kg2 << "\n";
    return s.str();
}

std::string netlist (const valvesim::StageDescription& d, const CrossCheckCase& c, const std::string& outputFile)
{
    std::ostringstream s;
    s.precision (12);
    s << "* " << c.name << " stage\n"
      << "VIN1 in mid SIN(0 " << c.lowVolts << " 220)\n"
      << "VIN2 mid 0 SIN(0 " << c.highVolts << " 3100)\n"
      << "VB bplus 0 DC " << d.supplyVolts << "\n"
      << "RS in g " << d.gridStopper << "\n"
      << "RGL g 0 " << d.gridLeak << "\n"
      << "RK k 0 " << d.cathodeResistor << "\n"
      << "CK k 0 " << d.cathodeCapacitor << "\n"
      << "BG g k I = " << d.gridCurrent.k << "*pwr(uramp(v(g,k)),1.5)\n";

    std::string probe;
    if (d.type == valvesim::ValveType::triode)
    {
        s << "CGP g p " << d.gridPlateCapacitor << "\n"
          << "RP bplus p " << d.plateResistor << "\n"
          << "CC p out " << d.couplingCapacitor << "\n"
          << "RO out 0 " << d.loadResistor << "\n"
          << triodeSource (d.triode);
        probe = "v(out)";
    }
    else
    {
        // The output transformer as its reflected load and primary inductance from the
        // supply to the plate, and its winding capacitance; the screen fed through a
        // resistor. The supply is ideal, so the capacitance may sit from the plate to
        // ground (the same circuit for every signal), which spares ngspice's first
        // time step a loop of capacitor, inductor and source it cannot start.
        s << "RL bplus p " << d.reflectedLoad << "\n"
          << "LP bplus p " << d.primaryInductance << "\n"
          << "CW p 0 " << d.windingCapacitance << "\n"
          << "RG2 bplus s " << d.screenResistor << "\n"
          << pentodeSources (d.pentode);
        probe = "v(p)";
    }
    s << ".options reltol=1e-5 abstol=1e-12 vntol=1e-7\n"
      << ".control\n"
      << "set filetype=ascii\n"
      << "tran " << 1.0 / sampleRate << " " << seconds << " 0 " << 1.0 / sampleRate << "\n"
      << "linearize " << probe << "\n"
      << "wrdata " << outputFile << " " << probe << "\n"
      << "quit\n"
      << ".endc\n"
      << ".end\n";
    return s.str();
}

class ValveStageCrossCheck : public ::testing::TestWithParam<CrossCheckCase>
{
};
} // namespace

TEST_P (ValveStageCrossCheck, MatchesNgspice)
{
    if (! ngspiceAvailable())
        GTEST_SKIP() << "ngspice is not installed";

    const auto& c = GetParam();
    auto description = valvesim::describeStage (c.type, valvesim::DriveVariant::overdrive);
    description.gridVoltsPerUnit = 1.0;
    description.outputScale = 1.0;

    const char* home = std::getenv ("HOME"); // a fresh temporary folder (test main)
    ASSERT_NE (home, nullptr);
    const std::string folder = std::string (home) + "/" + c.name;
    const std::string netlistFile = folder + ".cir";
    const std::string outputFile = folder + ".txt";
    {
        std::ofstream file (netlistFile);
        file << netlist (description, c, outputFile);
    }
    const std::string command = "ngspice -b '" + netlistFile + "' > '" + folder + ".log' 2>&1";
    ASSERT_EQ (std::system (command.c_str()), 0) << "ngspice failed; see " << folder << ".log";

    const bool triode = c.type == valvesim::ValveType::triode;
    std::vector<double> spice;
    {
        std::ifstream file (outputFile);
        double t = 0.0, value = 0.0;
        while (file >> t >> value)
            spice.push_back (value);
    }
    const auto numSamples = (size_t) std::llround (seconds * sampleRate);
    ASSERT_GE (spice.size(), numSamples);
    // The triode's output is taken non-inverting after the coupling capacitor; the
    // pentode's is the plate's swing about its operating point.
    const double spiceRest = spice[0];
    for (auto& v : spice)
        v = triode ? -v : v - spiceRest;

    valvesim::ValveStage stage (description, sampleRate);
    double errorEnergy = 0.0, signalEnergy = 0.0;
    for (size_t n = 0; n < numSamples; ++n)
    {
        // Sample 0 is the operating point, where both start.
        const double input = c.lowVolts * std::sin (2.0 * M_PI * 220.0 * (double) n / sampleRate)
                           + c.highVolts * std::sin (2.0 * M_PI * 3100.0 * (double) n / sampleRate);
        const double y = n == 0 ? 0.0 : (stage.processSample (input), stage.lastOutputVolts());
        errorEnergy += (y - spice[n]) * (y - spice[n]);
        signalEnergy += spice[n] * spice[n];
    }
    const double esr = errorEnergy / signalEnergy;
    EXPECT_LT (esr, 1.0e-2) << c.name;
    std::printf ("%s stage against ngspice: error-to-signal ratio %.3g\n", c.name, esr);

    // The stage is really driven into grid current and cut-off: far from linear.
    double peakPositive = 0.0, peakNegative = 0.0;
    for (double v : spice)
    {
        peakPositive = std::max (peakPositive, v);
        peakNegative = std::min (peakNegative, v);
    }
    EXPECT_GT (std::abs (peakPositive + peakNegative), 0.02 * (peakPositive - peakNegative)) << c.name;
}

INSTANTIATE_TEST_SUITE_P (ThreeStages, ValveStageCrossCheck, ::testing::ValuesIn (crossCheckCases),
                          [] (const ::testing::TestParamInfo<CrossCheckCase>& paramInfo)
                          { return std::string (paramInfo.param.name); });
