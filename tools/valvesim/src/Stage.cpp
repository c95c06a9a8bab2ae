/*
 * Describes six valve stages and simulates each one as a four-node circuit solved sample by
 * sample. reset() first finds the DC operating point with Newton iterations, treating capacitors
 * as open and inductors as a fixed large conductance. It then seeds the trapezoidal companion
 * states from that point. Each later processSample solves the nodes starting from the previous
 * sample's voltages, then advances the companion histories. upsample and decimate filter with a
 * Kaiser-windowed sinc, and renderStage chains them around a freshly reset stage.
 */
#include "valvesim/Stage.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace valvesim
{

StageDescription describeStage (ValveType type, DriveVariant drive)
{
    StageDescription d;
    d.type = type;
    d.drive = drive;
    const bool overdrive = drive == DriveVariant::overdrive;

    switch (type)
    {
        // The triode keeps the circuit defaults from StageDescription, and only the two scales
        // change here.
        case ValveType::triode:
            d.gridVoltsPerUnit = overdrive ? 25.0 : 2.0;
            // Calibrated for equal loudness at the default knobs (see tools/train/calibrate.py).
            d.outputScale = overdrive ? 0.00111189 : 0.0451223;
            break;

        case ValveType::pentode1: // EL84, fitted to the datasheet's 250 V / -7.3 V point
            d.pentode = { 19.0, 1.35, 658.0, 2000.0, 200.0, 30.0 };
            d.gridVoltsPerUnit = overdrive ? 30.0 : 3.0;
            d.outputScale = overdrive ? 0.00150115 : 0.036573;
            d.supplyVolts = 300.0;
            d.gridStopper = 4.7e3;
            d.gridLeak = 470.0e3;
            d.cathodeResistor = 150.0;
            d.cathodeCapacitor = 100.0e-6;
            d.reflectedLoad = 5.2e3;
            d.primaryInductance = 20.0;
            d.windingCapacitance = 1.0e-9;
            d.screenResistor = 1.0e3;
            break;

        case ValveType::pentode2: // 6L6GC
            d.pentode = { 8.7, 1.35, 1460.0, 4500.0, 48.0, 12.0 };
            d.gridVoltsPerUnit = overdrive ? 30.0 : 4.0;
            d.outputScale = overdrive ? 0.00737451 : 0.112866;
            d.supplyVolts = 320.0;
            d.gridStopper = 4.7e3;
            d.gridLeak = 220.0e3;
            d.cathodeResistor = 220.0;
            d.cathodeCapacitor = 100.0e-6;
            d.reflectedLoad = 2.5e3;
            d.primaryInductance = 15.0;
            d.windingCapacitance = 1.5e-9;
            d.screenResistor = 470.0;
            break;
    }
    return d;
}

ValveType parseValveType (const std::string& name)
{
    if (name == "T") return ValveType::triode;
    if (name == "P1") return ValveType::pentode1;
    if (name == "P2") return ValveType::pentode2;
    throw std::invalid_argument ("unknown valve type: " + name);
}

DriveVariant parseDriveVariant (const std::string& name)
{
    if (name == "light") return DriveVariant::light;
    if (name == "overdrive") return DriveVariant::overdrive;
    throw std::invalid_argument ("unknown drive variant: " + name);
}

//==============================================================================
ValveStage::ValveStage (const StageDescription& description, double rate)
    : desc (description), sampleRate (rate), period (1.0 / rate)
{
    buildNetwork();
    reset();
}

// Node 0 is the grid, 1 the cathode and 2 the plate; the fourth node is the triode's output after
// the coupling capacitor, or the pentode's screen. Fixed terminals use the negative Terminal
// values and have no row in the matrix.
void ValveStage::buildNetwork()
{
    resistors.clear();
    capacitors.clear();
    inductors.clear();

    resistors.push_back ({ Terminal::input, gridNode, desc.gridStopper });
    resistors.push_back ({ gridNode, Terminal::ground, desc.gridLeak });
    resistors.push_back ({ cathodeNode, Terminal::ground, desc.cathodeResistor });
    capacitors.push_back ({ cathodeNode, Terminal::ground, desc.cathodeCapacitor });

    if (desc.type == ValveType::triode)
    {
        const int outNode = fourthNode;
        resistors.push_back ({ Terminal::rail, plateNode, desc.plateResistor });
        resistors.push_back ({ outNode, Terminal::ground, desc.loadResistor });
        capacitors.push_back ({ plateNode, outNode, desc.couplingCapacitor });
        capacitors.push_back ({ gridNode, plateNode, desc.gridPlateCapacitor });
    }
    else
    {
        const int screenNode = fourthNode;
        resistors.push_back ({ Terminal::rail, plateNode, desc.reflectedLoad });
        resistors.push_back ({ Terminal::rail, screenNode, desc.screenResistor });
        capacitors.push_back ({ Terminal::rail, plateNode, desc.windingCapacitance });
        // The winding capacitance, the inductance and the reflected load all sit between the rail
        // and the plate. At DC the inductor conducts, so the pentode plate sits near the rail.
        inductors.push_back ({ Terminal::rail, plateNode, desc.primaryInductance });
    }
}

// Only negative terminals reach here; ground and any other negative value read as 0 V.
double ValveStage::terminalVoltage (int terminal, double inputVolts) const noexcept
{
    switch (terminal)
    {
        case Terminal::rail: return desc.supplyVolts;
        case Terminal::input: return inputVolts;
        default: return 0.0;
    }
}

double ValveStage::branchVoltage (const Element& e, const Vector& v, double inputVolts) const noexcept
{
    const double va = e.a >= 0 ? v[(size_t) e.a] : terminalVoltage (e.a, inputVolts);
    const double vb = e.b >= 0 ? v[(size_t) e.b] : terminalVoltage (e.b, inputVolts);
    return va - vb;
}

// A conductance adds g to each node's diagonal and -g to the cross terms. A fixed terminal's known
// voltage moves to the right-hand side. For example, the grid stopper from input at 2 V adds 2g to
// rhs[grid].
void ValveStage::stampConductance (Matrix& m, Vector& rhs, int a, int b, double g, double inputVolts) const
{
    if (a >= 0) m[(size_t) a][(size_t) a] += g;
    if (b >= 0) m[(size_t) b][(size_t) b] += g;
    if (a >= 0 && b >= 0)
    {
        m[(size_t) a][(size_t) b] -= g;
        m[(size_t) b][(size_t) a] -= g;
    }
    // A fixed terminal contributes its current g * V to the node on the other side.
    if (a >= 0 && b < 0) rhs[(size_t) a] += g * terminalVoltage (b, inputVolts);
    if (b >= 0 && a < 0) rhs[(size_t) b] += g * terminalVoltage (a, inputVolts);
}

// The residual is the sum of currents leaving each node. The valve current flows plate to cathode,
// so it is added at the plate and subtracted at the cathode. Because vgk and vpk both subtract the
// cathode voltage, each cathode column holds the negated sum of the other slopes.
void ValveStage::addValveCurrents (const Vector& v, Vector& residual, Matrix& jacobian) const
{
    const auto g = (size_t) gridNode, k = (size_t) cathodeNode, p = (size_t) plateNode, s = (size_t) fourthNode;
    const double vgk = v[g] - v[k];
    const double vpk = v[p] - v[k];

    const double ig = desc.gridCurrent.current (vgk);
    const double dig = desc.gridCurrent.slope (vgk);
    residual[g] += ig;
    residual[k] -= ig;
    jacobian[g][g] += dig;
    jacobian[g][k] -= dig;
    jacobian[k][g] -= dig;
    jacobian[k][k] += dig;

    if (desc.type == ValveType::triode)
    {
        const auto t = triodeCurrent (desc.triode, vgk, vpk);
        residual[p] += t.ip;
        residual[k] -= t.ip;
        // d ip / d(vg, vk, vp)
        const double dg = t.dIpDvgk, dp = t.dIpDvpk, dk = -(t.dIpDvgk + t.dIpDvpk);
        jacobian[p][g] += dg; jacobian[p][p] += dp; jacobian[p][k] += dk;
        jacobian[k][g] -= dg; jacobian[k][p] -= dp; jacobian[k][k] -= dk;
    }
    else
    {
        // For pentodes the fourth node is the screen.
        const double vsk = v[s] - v[k];
        const auto c = pentodeCurrent (desc.pentode, vgk, vsk, vpk);
        const double pg = c.dIpDvg1k, ps = c.dIpDvg2k, pp = c.dIpDvpk, pk = -(pg + ps + pp);
        residual[p] += c.ip;
        residual[k] -= c.ip;
        jacobian[p][g] += pg; jacobian[p][s] += ps; jacobian[p][p] += pp; jacobian[p][k] += pk;
        jacobian[k][g] -= pg; jacobian[k][s] -= ps; jacobian[k][p] -= pp; jacobian[k][k] -= pk;

        const double sg = c.dIg2Dvg1k, ss = c.dIg2Dvg2k, sk = -(sg + ss);
        residual[s] += c.ig2;
        residual[k] -= c.ig2;
        jacobian[s][g] += sg; jacobian[s][s] += ss; jacobian[s][k] += sk;
        jacobian[k][g] -= sg; jacobian[k][s] -= ss; jacobian[k][k] -= sk;
    }
}

namespace
{
    // Gaussian elimination with partial pivoting on a copy of m. On entry x holds the right-hand
    // side, and on success it holds the solution. It returns false on an exactly zero pivot,
    // leaving x partly transformed.
    template <size_t N>
    bool solveLinear (std::array<std::array<double, N>, N> m, std::array<double, N>& x)
    {
        for (size_t col = 0; col < N; ++col)
        {
            size_t pivot = col;
            for (size_t r = col + 1; r < N; ++r)
                if (std::abs (m[r][col]) > std::abs (m[pivot][col]))
                    pivot = r;
            if (m[pivot][col] == 0.0)
                return false;
            std::swap (m[pivot], m[col]);
            std::swap (x[pivot], x[col]);
            for (size_t r = col + 1; r < N; ++r)
            {
                const double f = m[r][col] / m[col][col];
                for (size_t c = col; c < N; ++c)
                    m[r][c] -= f * m[col][c];
                x[r] -= f * x[col];
            }
        }
        // Back substitution from the last row upward.
        for (size_t i = N; i-- > 0;)
        {
            double sum = x[i];
            for (size_t c = i + 1; c < N; ++c)
                sum -= m[i][c] * x[c];
            x[i] = sum / m[i][i];
        }
        return true;
    }
} // namespace

// The linear matrix is rebuilt on every call because the companion histories change each sample.
// Newton starts from the stored voltages, and voltages receives the last iterate whether or not it
// converged.
bool ValveStage::solve (double inputVolts, bool dcAnalysis, int maxIterations)
{
    // Linear part: A v = b, with b from the fixed terminals and the companion histories.
    Matrix a {};
    Vector b {};
    for (const auto& r : resistors)
        stampConductance (a, b, r.a, r.b, 1.0 / r.value, inputVolts);

    for (const auto& c : capacitors)
    {
        if (dcAnalysis)
            continue;
        // The trapezoidal capacitor conductance is 2C/T; for example, 22 uF at 192 kHz gives 2 *
        // 22e-6 * 192000 = 8.448 S.
        const double g = 2.0 * c.value / period;
        stampConductance (a, b, c.a, c.b, g, inputVolts);
        const double history = g * c.stateV + c.stateI; // i(n) = g v(n) - history
        if (c.a >= 0) b[(size_t) c.a] += history;
        if (c.b >= 0) b[(size_t) c.b] -= history;
    }

    for (const auto& l : inductors)
    {
        // The inductor companion conductance is T/(2L); for example, 20 H at 192 kHz gives 1 /
        // 7680000, about 1.3e-7 S. At DC a fixed conductance is used instead, and no history is
        // added.
        const double g = dcAnalysis ? dcInductorConductance : period / (2.0 * l.value);
        stampConductance (a, b, l.a, l.b, g, inputVolts);
        if (dcAnalysis)
            continue;
        const double history = l.stateI + g * l.stateV; // i(n) = g v(n) + history
        if (l.a >= 0) b[(size_t) l.a] -= history;
        if (l.b >= 0) b[(size_t) l.b] += history;
    }

    Vector v = voltages;
    for (int iteration = 0; iteration < maxIterations; ++iteration)
    {
        // The residual is A v - b plus the valve currents, and the step solves J step = -residual.
        Vector residual {};
        for (size_t i = 0; i < numNodes; ++i)
        {
            residual[i] = -b[i];
            for (size_t j = 0; j < numNodes; ++j)
                residual[i] += a[i][j] * v[j];
        }
        Matrix jacobian = a;
        addValveCurrents (v, residual, jacobian);

        Vector step;
        for (size_t i = 0; i < numNodes; ++i)
            step[i] = -residual[i];
        if (! solveLinear (jacobian, step))
            return false;

        double largest = 0.0;
        for (double s : step)
            largest = std::max (largest, std::abs (s));
        // Damping caps the largest node change at 20 V per iteration; a 100 V step is scaled by
        // 0.2 on every node, which keeps its direction.
        const double limit = 20.0;
        const double damping = largest > limit ? limit / largest : 1.0;
        for (size_t i = 0; i < numNodes; ++i)
            v[i] += damping * step[i];

        lastIterations = iteration + 1;
        // Convergence is judged on the undamped step, so the final update is never scaled.
        if (largest < 1.0e-10)
        {
            voltages = v;
            return true;
        }
    }
    voltages = v;
    return false;
}

void ValveStage::reset()
{
    for (auto* list : { &capacitors, &inductors })
        for (auto& e : *list)
            e.stateV = e.stateI = 0.0;

    // Starting guesses are grid 0 V, cathode 1 V and plate at 60% of the supply; for pentodes the
    // plate and screen start at the supply.
    voltages = { 0.0, 1.0, desc.supplyVolts * 0.6, desc.type == ValveType::triode ? 0.0 : desc.supplyVolts };
    if (desc.type != ValveType::triode)
        voltages[(size_t) plateNode] = desc.supplyVolts;

    // The DC solve runs with input at 0 V and up to 500 iterations, and failure throws.
    if (! solve (0.0, true, 500))
        throw std::runtime_error ("valve stage: no operating point found");

    // At the operating point each capacitor holds its DC voltage and carries no current.
    for (auto& c : capacitors)
    {
        c.stateV = branchVoltage (c, voltages, 0.0);
        c.stateI = 0.0;
    }
    // The inductor's DC current is the DC conductance times its small voltage; the stored voltage
    // is then zeroed, the value a transient companion expects across an inductor at DC.
    for (auto& l : inductors)
    {
        l.stateV = branchVoltage (l, voltages, 0.0);
        l.stateI = dcInductorConductance * l.stateV;
        l.stateV = 0.0;
    }

    // The quiescent output is the triode's load node, or the pentode's voltage drop from rail to
    // plate; processSample subtracts it so the output starts at zero.
    quiescentOutput = desc.type == ValveType::triode ? voltages[(size_t) fourthNode]
                                                     : desc.supplyVolts - voltages[(size_t) plateNode];
    lastOutput = 0.0;
}

double ValveStage::processSample (double modelInput)
{
    const double inputVolts = modelInput * desc.gridVoltsPerUnit;
    // The convergence result is not checked here; whatever voltages solve left are used.
    solve (inputVolts, false, 100);

    // Each history is computed from the old state before the state is overwritten, so this order
    // of steps matters.
    for (auto& c : capacitors)
    {
        const double g = 2.0 * c.value / period;
        const double history = g * c.stateV + c.stateI;
        c.stateV = branchVoltage (c, voltages, inputVolts);
        c.stateI = g * c.stateV - history;
    }
    for (auto& l : inductors)
    {
        const double g = period / (2.0 * l.value);
        const double history = l.stateI + g * l.stateV;
        l.stateV = branchVoltage (l, voltages, inputVolts);
        l.stateI = g * l.stateV + history;
    }

    // Both circuits invert; the output is taken with the sign that makes the stage
    // non-inverting, so that the processed signal adds to a dry copy in phase.
    if (desc.type == ValveType::triode)
        lastOutput = -(voltages[(size_t) fourthNode] - quiescentOutput);
    else
        lastOutput = voltages[(size_t) plateNode] - desc.supplyVolts + quiescentOutput;

    // The output is scaled by outputScale into model units.
    return lastOutput * desc.outputScale;
}

//==============================================================================
namespace
{
    // Power series for the modified Bessel function I0: each term multiplies by (x/2k)^2. The loop
    // stops when a term falls below 1e-16 of the running sum, or after 49 terms.
    double besselI0 (double x)
    {
        double sum = 1.0, term = 1.0;
        for (int k = 1; k < 50; ++k)
        {
            term *= (x / (2.0 * k)) * (x / (2.0 * k));
            sum += term;
            if (term < 1.0e-16 * sum)
                break;
        }
        return sum;
    }

    // Odd-length low-pass kernel at the high rate, unity gain at DC.
    std::vector<double> designKernel (int factor, double highRate, double cutoffHz)
    {
        // The length is 96 * factor + 1; for example, a factor of 4 gives 385 taps centred on 192.
        // The odd length puts the centre on a tap, so removing the delay is exact.
        const int tapsPerPhase = 96;
        const int length = tapsPerPhase * factor + 1;
        const double beta = 10.0;
        const double fc = cutoffHz / highRate; // cycles per sample
        const int centre = (length - 1) / 2;
        std::vector<double> h ((size_t) length);
        double sum = 0.0;
        for (int n = 0; n < length; ++n)
        {
            const double t = n - centre;
            // At t = 0 the sinc takes its limit 2 * fc.
            const double sinc = t == 0 ? 2.0 * fc : std::sin (2.0 * M_PI * fc * t) / (M_PI * t);
            const double r = t / centre;
            const double window = besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / besselI0 (beta);
            h[(size_t) n] = sinc * window;
            sum += h[(size_t) n];
        }
        // Dividing by the tap sum gives unity gain at DC.
        for (auto& x : h)
            x /= sum;
        return h;
    }
} // namespace

std::vector<float> upsample (const std::vector<float>& in, int factor, double lowRate, double cutoffHz)
{
    // The kernel is designed at the high rate; multiplying by factor afterwards restores the
    // amplitude that zero-stuffing divides out.
    const auto h = designKernel (factor, lowRate * factor, cutoffHz);
    const long centre = (long) (h.size() - 1) / 2;
    const long n = (long) in.size();
    std::vector<float> out ((size_t) (n * factor));
    for (long m = 0; m < n * factor; ++m)
    {
        // out[m] = factor * sum_k h[k] * up[m + centre - k], up nonzero at multiples of factor.
        double acc = 0.0;
        // j starts at the smallest input index whose stuffed position lies in the kernel's reach,
        // found by ceiling division. For example, with factor 4 and length 385 at m = 0, first is
        // -192, so j runs from 0 to 48.
        const long first = m + centre - (long) h.size() + 1;
        long j = first <= 0 ? 0 : (first + factor - 1) / factor;
        for (; j * factor <= m + centre && j < n; ++j)
            acc += h[(size_t) (m + centre - j * factor)] * in[(size_t) j];
        out[(size_t) m] = (float) (acc * factor);
    }
    return out;
}

std::vector<float> decimate (const std::vector<float>& in, int factor, double lowRate, double cutoffHz)
{
    const auto h = designKernel (factor, lowRate * factor, cutoffHz);
    const long centre = (long) (h.size() - 1) / 2;
    const long n = (long) in.size();
    // Only every factor-th filtered sample is computed; any trailing remainder is dropped, so 10
    // inputs at factor 4 give 2 outputs.
    const long outLength = n / factor;
    std::vector<float> out ((size_t) outLength);
    for (long i = 0; i < outLength; ++i)
    {
        const long m = i * factor;
        double acc = 0.0;
        // The bounds clip the kernel to the input, so samples outside it count as zero.
        const long lo = std::max (0L, m + centre - (long) h.size() + 1);
        const long hi = std::min (n - 1, m + centre);
        for (long j = lo; j <= hi; ++j)
            acc += h[(size_t) (m + centre - j)] * in[(size_t) j];
        out[(size_t) i] = (float) acc;
    }
    return out;
}

std::vector<float> renderStage (const StageDescription& description, double sampleRate,
                                const std::vector<float>& modelInput, int oversampling)
{
    // The cutoff is 0.46 of the output rate, below its Nyquist frequency of 0.5; for example,
    // 22.08 kHz at 48 kHz. The same cutoff serves both up-sampling and decimation.
    const double cutoff = 0.46 * sampleRate;
    std::vector<float> high = oversampling > 1 ? upsample (modelInput, oversampling, sampleRate, cutoff)
                                               : modelInput;
    // A new stage at the oversampled rate; its constructor resets it, so processing starts from
    // the quiescent point.
    ValveStage stage (description, sampleRate * oversampling);
    std::vector<float> processed (high.size());
    for (size_t i = 0; i < high.size(); ++i)
        processed[i] = (float) stage.processSample (high[i]);
    // With an oversampling of 1 or less, the input is processed directly at sampleRate with no
    // filtering.
    return oversampling > 1 ? decimate (processed, oversampling, sampleRate, cutoff) : processed;
}

} // namespace valvesim
