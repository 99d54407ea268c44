"""Writes small GGUF files into the directory given as the argument: seeds of the GGUF reader fuzz
target, with metadata of every value type (arrays and a non-finite float included) and tensors
of two types at their aligned offsets."""
import os
import struct
import sys


def text(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def kv(key, type_id, payload):
    return text(key) + struct.pack("<I", type_id) + payload


def gguf(kvs, tensors, data, alignment=32):
    head = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(kvs)) + b"".join(kvs)
    for name, dims, ggml_type, offset in tensors:
        head += text(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        head += struct.pack("<IQ", ggml_type, offset)
    head += b"\0" * (-len(head) % alignment)
    return head + data


def main(out):
    os.makedirs(out, exist_ok=True)
    every_type = [
        kv("general.architecture", 8, text("qwen3")),
        kv("general.alignment", 4, struct.pack("<I", 64)),
        kv("u8", 0, struct.pack("<B", 7)), kv("i8", 1, struct.pack("<b", -7)),
        kv("u16", 2, struct.pack("<H", 700)), kv("i16", 3, struct.pack("<h", -700)),
        kv("i32", 5, struct.pack("<i", -70000)), kv("f32", 6, struct.pack("<I", 0x7F800000)),
        kv("bool", 7, b"\1"), kv("u64", 10, struct.pack("<Q", 1 << 40)),
        kv("i64", 11, struct.pack("<q", -(1 << 40))), kv("f64", 12, struct.pack("<d", 0.1)),
        kv("tokens", 9, struct.pack("<IQ", 8, 3) + text("a") + text("b") + text("ab")),
        kv("scores", 9, struct.pack("<IQ", 6, 3) + struct.pack("<3f", 0.0, -1.0, float("nan"))),
    ]
    tensors = [("w", [32, 2], 0, 0), ("q", [32], 8, 256)]
    files = {
        "every_type.gguf": gguf(every_type, tensors, b"\1" * (256 + 34), alignment=64),
        "empty.gguf": gguf([], [], b""),
        "one_tensor.gguf": gguf([kv("k", 4, struct.pack("<I", 1))], [("t", [4, 1, 1, 1], 0, 0)], b"\0" * 16),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
