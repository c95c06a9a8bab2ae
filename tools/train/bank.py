"""The twelve model files: file name, valve type, drive variant and training rate."""

BANK = [
    ("01_TriodeModel.json", "T", "overdrive", 48000),
    ("02_P1Model.json", "P1", "overdrive", 48000),
    ("03_P2Model.json", "P2", "overdrive", 48000),
    ("04_Triode_ovdModel.json", "T", "light", 48000),
    ("05_P1_ovdModel.json", "P1", "light", 48000),
    ("06_P2_ovdModel.json", "P2", "light", 48000),
    ("07_Triode.json", "T", "overdrive", 192000),
    ("08_P1.json", "P1", "overdrive", 192000),
    ("09_P2.json", "P2", "overdrive", 192000),
    ("10_T1_ovd.json", "T", "light", 192000),
    ("11_P1_ovd.json", "P1", "light", 192000),
    ("12_P2_ovd.json", "P2", "light", 192000),
]

# Level compensation of the plug-in per valve type and drive variant, in dB.
COMPENSATION_DB = {
    ("T", "overdrive"): 12.470579,
    ("P1", "overdrive"): 8.37828,
    ("P2", "overdrive"): 4.56158,
    ("T", "light"): 1.13358,
    ("P1", "light"): 0.33958,
    ("P2", "light"): -1.66042,
}

DEFAULT_DRIVE = 0.2344
DEFAULT_OUTPUT_GAIN = 0.7656


def file_for(valve, drive, rate):
    for name, v, d, r in BANK:
        if (v, d, r) == (valve, drive, rate):
            return name
    raise KeyError((valve, drive, rate))

# The plug-in limits the model's input softly above this level (+16 dBFS), where every
# stage is saturated, to at most MODEL_INPUT_CEILING (+17 dBFS): the model adds its own
# input to its output, so past the range it was trained on nothing else would hold it.
MODEL_INPUT_KNEE = 10 ** (16 / 20)
MODEL_INPUT_CEILING = 10 ** (17 / 20)


def limit_model_input(x):
    """The plug-in's limit on the model input (identity up to the knee), in float64."""
    import numpy as np
    x = np.asarray(x, np.float64)
    width = MODEL_INPUT_CEILING - MODEL_INPUT_KNEE
    a = np.abs(x)
    over = np.maximum(a - MODEL_INPUT_KNEE, 0.0)
    return np.where(a > MODEL_INPUT_KNEE, np.sign(x) * (MODEL_INPUT_KNEE + width * np.tanh(over / width)), x)
