"""Writes a tiny Parakeet TDT model folder: the three networks under the names and tensor names
the engine expects, and a vocab.txt.

The preprocessor and encoder pass the samples through as encoder frames [code, -code], so a test
chooses what each frame says by the sample value it feeds. The decoder-joint network looks the
code of its frame up in TABLE, one row of token logits and five duration logits per code. Its
states count the steps (state 1) and add up the previous tokens (state 2).

Usage: parakeet_fixture.py OUT_DIR
"""
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB = ["<unk>", "\u2581the", "\u2581patient", "\u2581has", "\u2581hi", "\u2581hy", "po", "tension",
         "\u2581and", "\u2581fever", "<blk>"]
V = len(VOCAB)
BLANK = VOCAB.index("<blk>")
STATE = 4


def row(tokens, durations):
    r = np.zeros(V + 5, dtype=np.float32)
    for t, v in tokens.items():
        r[VOCAB.index(t)] = v
    r[V:] = durations
    return r


ONE = [0, 5, 0, 0, 0]
TABLE = np.stack([
    row({"<blk>": 10}, ONE),                           # 0: blank, one frame on
    row({"\u2581the": 10}, ONE),                       # 1
    row({"\u2581patient": 10}, ONE),                   # 2
    row({"\u2581has": 10}, ONE),                       # 3
    row({"\u2581hi": 5, "\u2581hy": 4}, ONE),          # 4: the near miss of "hypotension"
    row({"po": 10}, ONE),                              # 5
    row({"tension": 10}, ONE),                         # 6
    row({"\u2581and": 9, "\u2581fever": 9}, [0, 3, 3, 0, 0]),  # 7: ties: the higher id, two frames
    row({"\u2581and": 10}, ONE),                       # 8
])


def graph_model(nodes, inputs, outputs, initializers=()):
    g = helper.make_graph(nodes, "fixture", inputs, outputs, list(initializers))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def preprocessor():
    axis = numpy_helper.from_array(np.array([1], dtype=np.int64), "axis")
    return graph_model(
        [helper.make_node("Unsqueeze", ["waveforms", "axis"], ["up"]),
         helper.make_node("Neg", ["up"], ["down"]),
         helper.make_node("Concat", ["up", "down"], ["features"], axis=1),
         helper.make_node("Identity", ["waveforms_lens"], ["features_lens"])],
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["batch", "samples"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["batch"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", 2, "samples"]),
         helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["batch"])],
        [axis])


def encoder(length_delta=0, drop_length=False):
    inits = [numpy_helper.from_array(np.array([length_delta], dtype=np.int64), "delta"),
             numpy_helper.from_array(np.array([0], dtype=np.int64), "zero")]
    if drop_length:
        # An empty length output.
        length = helper.make_node("Slice", ["length", "zero", "zero"], ["encoded_lengths"])
    else:
        length = helper.make_node("Add", ["length", "delta"], ["encoded_lengths"])
    return graph_model(
        [helper.make_node("Identity", ["audio_signal"], ["outputs"]), length],
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["batch", 2, "time"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["batch"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["batch", 2, "time"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["batch"])],
        inits)


def decoder(state1_shape=(2, "batch", STATE), with_state2=True):
    inits = [numpy_helper.from_array(TABLE, "table"),
             numpy_helper.from_array(np.array(0, dtype=np.int64), "first"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "flat"),
             numpy_helper.from_array(np.array([1, 1, 1, V + 5], dtype=np.int64), "joint_shape"),
             numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one")]
    nodes = [helper.make_node("Gather", ["encoder_outputs", "first"], ["code_f2"], axis=1),
             helper.make_node("Reshape", ["code_f2", "flat"], ["code_f"]),
             helper.make_node("Cast", ["code_f"], ["code"], to=TensorProto.INT64),
             helper.make_node("Gather", ["table", "code"], ["row"], axis=0),
             helper.make_node("Reshape", ["row", "joint_shape"], ["outputs"]),
             helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
             helper.make_node("Add", ["input_states_1", "one"], ["output_states_1"]),
             helper.make_node("Cast", ["targets"], ["targets_f"], to=TensorProto.FLOAT)]
    inputs = [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, 2, 1]),
              helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
              helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
              helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, list(state1_shape))]
    outputs = [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, 1, 1, V + 5]),
               helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, [1]),
               helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, list(state1_shape))]
    if with_state2:
        inputs.append(helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, "batch", STATE]))
        nodes.append(helper.make_node("Add", ["input_states_2", "targets_f"], ["output_states_2"]))
    else:
        nodes.append(helper.make_node("Add", ["input_states_1", "targets_f"], ["output_states_2"]))
    state2_shape = [2, "batch", STATE] if with_state2 else list(state1_shape)
    outputs.append(helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, state2_shape))
    return graph_model(nodes, inputs, outputs, inits)


def main(out):
    os.makedirs(out, exist_ok=True)
    onnx.save(preprocessor(), os.path.join(out, "nemo128.onnx"))
    onnx.save(encoder(), os.path.join(out, "encoder-model.onnx"))
    onnx.save(decoder(), os.path.join(out, "decoder_joint-model.onnx"))
    with open(os.path.join(out, "vocab.txt"), "w", encoding="utf-8") as f:
        for i, piece in enumerate(VOCAB):
            f.write(f"{piece} {i}\n")
    # Variants that tests put in place of a network.
    variants = os.path.join(out, "variants")
    os.makedirs(variants, exist_ok=True)
    onnx.save(encoder(length_delta=1), os.path.join(variants, "encoder-long.onnx"))
    onnx.save(encoder(drop_length=True), os.path.join(variants, "encoder-no-length.onnx"))
    onnx.save(decoder(with_state2=False), os.path.join(variants, "decoder-no-state2.onnx"))
    onnx.save(decoder(state1_shape=("layers", "batch", STATE)), os.path.join(variants, "decoder-dynamic-state.onnx"))
    onnx.save(decoder(state1_shape=(2, STATE)), os.path.join(variants, "decoder-rank2-state.onnx"))
    onnx.save(decoder(state1_shape=(2, STATE), with_state2=False),
              os.path.join(variants, "decoder-rank2-no-state2.onnx"))


if __name__ == "__main__":
    main(sys.argv[1])
