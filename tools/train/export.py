#!/usr/bin/python3
"""Writes a trained checkpoint as a model file for the plug-in (one line of ASCII JSON).

Every number is printed with the fewest digits that read back as the same float32.
"""
import argparse
import json

import numpy as np
import torch


def fmt(v):
    return np.format_float_positional(np.float32(v), unique=True, trim="-") if abs(v) >= 1e-4 or v == 0 \
        else np.format_float_scientific(np.float32(v), unique=True, trim="-")


def matrix(a):
    return "[" + ",".join("[" + ",".join(fmt(v) for v in row) + "]" for row in a) + "]"


def vector(a):
    return "[" + ",".join(fmt(v) for v in a) + "]"


def export(state, path):
    sd = {k: v.detach().cpu().numpy().astype(np.float32) for k, v in state.items()}
    hidden = sd["rec.weight_hh_l0"].shape[1]
    model_data = ('{"model":"SimpleRNN","input_size":1,"skip":1,"output_size":1,"unit_type":"LSTM",'
                  f'"num_layers":1,"hidden_size":{hidden},"bias_fl":true}}')
    parts = [
        '"rec.weight_ih_l0":' + matrix(sd["rec.weight_ih_l0"]),
        '"rec.weight_hh_l0":' + matrix(sd["rec.weight_hh_l0"]),
        '"rec.bias_ih_l0":' + vector(sd["rec.bias_ih_l0"]),
        '"rec.bias_hh_l0":' + vector(sd["rec.bias_hh_l0"]),
        '"lin.weight":' + matrix(sd["lin.weight"]),
        '"lin.bias":' + vector(sd["lin.bias"]),
    ]
    text = '{"model_data":' + model_data + ',"state_dict":{' + ",".join(parts) + "}}"
    # Read back: every value must round-trip exactly.
    back = json.loads(text)["state_dict"]
    for k, v in sd.items():
        if not np.array_equal(np.asarray(back[k], dtype=np.float32).reshape(v.shape), v):
            raise RuntimeError("value does not round-trip: " + k)
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def load_json_state(path):
    sd = json.load(open(path))["state_dict"]
    return {k: torch.tensor(np.asarray(v, dtype=np.float32)) for k, v in sd.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("checkpoint")
    ap.add_argument("output")
    args = ap.parse_args()
    export(torch.load(args.checkpoint), args.output)


if __name__ == "__main__":
    main()
