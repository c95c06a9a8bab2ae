#pragma once

// Reference valve stages: each stage is a small circuit of resistors, capacitors,
// an inductor and one valve, solved per sample as nodal equations. Capacitors and
// inductors are trapezoidal companions; the valve currents come from Koren's
// equations and each sample is solved by Newton iterations from the previous one.

#include "valvesim/Koren.h"

#include <array>
#include <string>
#include <vector>

namespace valvesim
{

enum class ValveType
{
    triode,   // 12AX7 common-cathode stage, resistive plate load
    pentode1, // EL84 single-ended stage into a transformer-like load
    pentode2  // 6L6GC single-ended stage into a transformer-like load
};

enum class DriveVariant
{
    light,
    overdrive
};

// The fixed rail and input terminals a two-terminal element can connect to.
enum Terminal : int
{
    ground = -1,
    rail = -2,
    input = -3
};

struct StageDescription
{
    ValveType type = ValveType::triode;
    DriveVariant drive = DriveVariant::light;

    double gridVoltsPerUnit = 2.0;   // input volts at the stage per unit of model input
    double outputScale = 1.0;        // model units per output volt (sign: non-inverting)

    double supplyVolts = 300.0;
    double gridStopper = 68.0e3;
    double gridLeak = 1.0e6;
    double cathodeResistor = 1.5e3;
    double cathodeCapacitor = 22.0e-6;
    GridCurrent gridCurrent;

    // Triode: plate resistor, coupling capacitor into a load resistor, Miller capacitance.
    TriodeParams triode { 100.0, 1.4, 1060.0, 600.0, 300.0 };
    double plateResistor = 100.0e3;
    double couplingCapacitor = 47.0e-9;
    double loadResistor = 1.0e6;
    double gridPlateCapacitor = 1.7e-12;

    // Pentode: reflected load in parallel with the primary inductance and winding capacitance,
    // screen fed from the supply through a resistor.
    PentodeParams pentode { 19.0, 1.35, 658.0, 2000.0, 200.0, 30.0 };
    double reflectedLoad = 5.2e3;
    double primaryInductance = 20.0;
    double windingCapacitance = 1.0e-9;
    double screenResistor = 1.0e3;
};

// The circuit and scales of one of the six stages.
StageDescription describeStage (ValveType type, DriveVariant drive);

ValveType parseValveType (const std::string& name);       // "T", "P1", "P2"
DriveVariant parseDriveVariant (const std::string& name); // "light", "overdrive"

class ValveStage
{
public:
    ValveStage (const StageDescription& description, double sampleRate);

    // Sets every node to the stage's quiescent operating point.
    void reset();

    // One sample in model units (before the grid scale), the scaled output sample out.
    double processSample (double modelInput);

    // Unscaled output volts for the last sample (AC part, non-inverting).
    double lastOutputVolts() const noexcept { return lastOutput; }

    // Quiescent node voltages after reset(): grid, cathode, plate, and the fourth node.
    std::array<double, 4> nodeVoltages() const noexcept { return voltages; }

    int lastIterationCount() const noexcept { return lastIterations; }

private:
    struct Element
    {
        int a, b;
        double value;
        double stateV = 0.0, stateI = 0.0;
    };

    static constexpr int numNodes = 4;
    using Vector = std::array<double, numNodes>;
    using Matrix = std::array<Vector, numNodes>;

    void buildNetwork();
    void buildLinearMatrix (bool dcAnalysis);
    double terminalVoltage (int terminal, double inputVolts) const noexcept;
    double branchVoltage (const Element& e, const Vector& v, double inputVolts) const noexcept;
    bool solve (double inputVolts, bool dcAnalysis, int maxIterations);
    void addValveCurrents (const Vector& v, Vector& residual, Matrix& jacobian) const;
    void stampConductance (Matrix& m, Vector& rhsFromTerminals, int a, int b, double g, double inputVolts) const;

    StageDescription desc;
    double sampleRate;
    double period;

    std::vector<Element> resistors, capacitors, inductors;
    int gridNode = 0, cathodeNode = 1, plateNode = 2, fourthNode = 3;

    Matrix linear {};
    Vector voltages {};
    double lastOutput = 0.0;
    double quiescentOutput = 0.0;
    int lastIterations = 0;
    static constexpr double dcInductorConductance = 1.0e3;
};

// Finite-impulse-response resampling by an integer factor, zero phase (the group delay
// is removed), with a Kaiser-windowed sinc whose -6 dB point is cutoffHz.
std::vector<float> upsample (const std::vector<float>& in, int factor, double lowRate, double cutoffHz);
std::vector<float> decimate (const std::vector<float>& in, int factor, double lowRate, double cutoffHz);

// Runs a stage at oversampling x sampleRate from its quiescent point and returns the
// output at sampleRate: the input is up-sampled, processed, and low-passed below the
// output Nyquist frequency before decimation, so the result carries no aliasing.
std::vector<float> renderStage (const StageDescription& description, double sampleRate,
                                const std::vector<float>& modelInput, int oversampling = 4);

} // namespace valvesim
