#!/usr/bin/python3
"""Writes the LSTM test fixtures: model files with random weights for 1, 2 and 3 inputs.

Each file has the plug-in's model file format (PyTorch's parameter names and
order) plus a member "torch_check": a short input sequence and the outputs that
PyTorch's own nn.LSTM and nn.Linear give for it, so the tests can check their
reference implementation against PyTorch itself.

Weights are multiples of 0.01 to keep the files small. Fixed seeds: running this
again writes the same files.

    /usr/bin/python3 tools/lstm-fixtures/make_fixtures.py tests/fixtures/lstm
"""
import json
import os
import sys

import numpy as np
import torch

HIDDEN = 40


def quantised(rng, shape, scale):
    return np.round(rng.uniform(-scale, scale, size=shape), 2).astype(np.float64)


def fmt(v):
    text = ("%.2f" % v).rstrip("0").rstrip(".")
    if text in ("-0", ""):
        text = "0"
    return text


def matrix(a):
    return "[" + ",".join("[" + ",".join(fmt(v) for v in row) + "]" for row in a) + "]"


def vector(a):
    return "[" + ",".join(fmt(v) for v in a) + "]"


def make(input_size, seed, directory):
    rng = np.random.default_rng(seed)
    sd = {
        "rec.weight_ih_l0": quantised(rng, (4 * HIDDEN, input_size), 1.0),
        "rec.weight_hh_l0": quantised(rng, (4 * HIDDEN, HIDDEN), 0.25),
        "rec.bias_ih_l0": quantised(rng, (4 * HIDDEN,), 0.5),
        "rec.bias_hh_l0": quantised(rng, (4 * HIDDEN,), 0.5),
        "lin.weight": quantised(rng, (1, HIDDEN), 0.5),
        "lin.bias": quantised(rng, (1,), 0.2),
    }

    # PyTorch's own answer for a short sequence: sample in [-1, 1], conditioning in [0, 1].
    steps = 32
    inputs = np.column_stack([rng.uniform(-1, 1, steps)] + [rng.uniform(0, 1, steps) for _ in range(input_size - 1)])
    inputs = np.round(inputs, 4)
    lstm = torch.nn.LSTM(input_size, HIDDEN, batch_first=True).double()
    lin = torch.nn.Linear(HIDDEN, 1).double()
    with torch.no_grad():
        for name, param in list(lstm.named_parameters()) + list(lin.named_parameters()):
            key = ("rec." if name in dict(lstm.named_parameters()) else "lin.") + name
            # the plug-in reads every value as a float
            param.copy_(torch.tensor(sd[key].astype(np.float32).astype(np.float64)).reshape(param.shape))
        hidden, _ = lstm(torch.tensor(inputs).unsqueeze(0))
        outputs = (lin(hidden).squeeze(0).squeeze(-1) + torch.tensor(inputs[:, 0])).numpy()

    model_data = ('{"model":"SimpleRNN","input_size":%d,"skip":1,"output_size":1,"unit_type":"LSTM",'
                  '"num_layers":1,"hidden_size":%d,"bias_fl":true}' % (input_size, HIDDEN))
    parts = ['"%s":%s' % (k, matrix(v) if v.ndim == 2 else vector(v)) for k, v in sd.items()]
    check = '{"inputs":[%s],"outputs":[%s]}' % (
        ",".join("[" + ",".join(repr(float(v)) for v in row) + "]" for row in inputs),
        ",".join(repr(float(v)) for v in outputs))
    text = '{"model_data":%s,"state_dict":{%s},"torch_check":%s}' % (model_data, ",".join(parts), check)

    back = json.loads(text)["state_dict"]
    for k, v in sd.items():
        if not np.array_equal(np.asarray(back[k]).reshape(v.shape), v):
            raise RuntimeError("value does not round-trip: " + k)

    path = os.path.join(directory, "lstm-%d-input.json" % input_size)
    with open(path, "w", encoding="ascii") as f:
        f.write(text)
    print(path, len(text), "bytes")


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures/lstm"
    os.makedirs(directory, exist_ok=True)
    torch.set_num_threads(1)
    for input_size, seed in ((1, 101), (2, 202), (3, 303)):
        make(input_size, seed, directory)


if __name__ == "__main__":
    main()
