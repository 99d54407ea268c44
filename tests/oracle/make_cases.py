#!/usr/bin/env python3
"""Writes cases.jsonl: the inputs that both readers are run on."""
import json, os

T, V = "text", "value"
cases = []
def add(record, mode, *inputs):
    for i in inputs:
        cases.append([record, mode, i])

add("Value", T, "", "  \n ", "[1,2", '{"a":1', '"abc', "[1,", '{"a" 1}', "[1 2]", '{"a":1 "b":2}',
    "nul", "nulx", "tru", "fals e", "x", "[1,]", '{"a":1,}', "{,}", "{1:1}", '"\\x"', '"\\u12G4"',
    '"\\u12"', '"\\ud800"', '"\\ud800\\n"', '"\\ud800\\u0041"', '"\\udc00"', '"a\tb"', "01", "-", "-x",
    "1.", "1.x", "1e", "1e+", "1ex", ".5", "1e400", "-1e400", "1e99999999999", "[1] [2]",
    '{\n  "a": [\n    1,\n  ]\n}', "0", "-0", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "1.0", "1E2", "2.5e-3", "1e-400", "-1e-400",
    "0e99999999999", "1e-99999999999", "123456789012345678901234567890",
    '{"b":1, "a":[true,false,null], "b":2}',
    '"\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\\u0000"', "[" * 127 + "]" * 127,
    "[" * 128 + "]" * 128, '{"a":' * 128, "1.5", "100.0", "1e20", "0.00001", "0.000001", "1e16",
    "123456789.125", "-0.0", "\n", "[\n", "[1,\n", '{"a"\n', "tru\n", '"a\n"', "\nx", "[1]\n]")
probe_text = [
    '{"key":"a"}', '{"key":"a"} \t\r\n', "{}", "{} ", '{\n  "count": 1\n}', '{"Key":"a"}',
    '{"k\\u0065y":"a"}', '{"count":null,"key":"a","count":1}', '{"key":"a","key" :"b"}',
    '{"key":"a","count":-1}', '{"key":"a","count":1.0}', '{"key":"a","level":2147483648}',
    '{"key":"a","size":-1}', '{"key":"a","size":2.5e3}', '{"key":"a","count":18446744073709551616}',
    '{"key":"a","count":-0}', '{"key":"a","ratio":3}', '{"key":7}', '{"key":"a","flag":"yes"}',
    '{"key":"a","tags":{}}', '{"key":"a","tags":"x"}', '{"key":"a","flag":nul}',
    '{"key":"a","count":nulL}', '{"key":"a",}', '{"key":"a" "x":1}', '{"key" "a"}', '{1:2}',
    '["a"]', '["a", null]', '["a", 3, ["t"], true, 1, 0.5, "blue", 4]',
    '["a", 3, ["t"], true, 1, 0.5, "blue", 4, 5]', '["a", 3, ["t"], true, 1, 0.5, "blue", 4,]',
    '"a"', "3", "", '{"key":"a"} x', '{"key":"a","color":"green"}', '{"key":"a","color":{"blue":null}}',
    '{"key":"a","color":"Green"}', '{"key":"a","color":1}', '{"key":"a","color":{"blue":1}}',
    '{"key":"a","color":{}}', '{"key":"a","color":{"red":null,"x":1}}', '{"key":"a","color":{1:null}}',
    '{"key":"a","color":{"red":null', '{"key":"a","other":[{"x":[1,{"y":null}]},"s",-1.5e3]}',
    '{"key":"a","other":[1,]}', '{"key":"a","other":[1 2]}', '{"key":"a","other":{"x" 1}}',
    '{"key":"a","other":01}', '{"key":"a","other":"\\q"}', '{"key":"a","other":"a\tb"}',
    '{"key":"a","other":-}', '{"key":"a","skipped":' + "[" * 200 + "1" + "]" * 200 + "}",
    '{"key":"a","color":{"red" null}}', '{"key":"a","color":["red"]}', '{"key":"a","color":null}',
    '{"key":"a","tags":["x",]}', '{"key":"a","tags":["x" "y"]}',
]
add("Probe", T, *probe_text)
add("Probe", V, '{"count":1.5,"key":3}', '{"tags":[1],"key":3}', '["a",1,[],false,0,0,null,0,9]',
    '{"key":"a","color":{}}', '{"key":"a","color":{"red":null,"blue":null}}',
    '{"key":"a","color":{"red":1}}', '{"key":"a","color":2}', '{"key":"a","size":-1}', '["a"]',
    '{"key":"a","count":-1}', "{}", "[]", "7")
add("Strict", T, '{"id":"x","note":null}', '{"id":"x","Note":1}', '{"id":"x","Note" :1}', "[]", '["x"]')
add("Holder", T, '{"payload":{"b":1,"a":[1.0,-2,"s"],"b":2},"name":"n"}',
    '{"payload":null,"label":"l","name":"n"}', '{"label":"l"}', '{"payload":1,"weights":{"x":1,"x":-2}}',
    '{"payload":1,"weights":[]}', '{"payload":' + "[" * 200 + "1" + "]" * 200 + "}")
add("Holder", V, '{"payload":null,"label":"l","name":"n"}')
add("Loose", T, "{}", "[]", '["x", 4, {"k":true}]', "{} x", '{"n":4294967296}')
add("Loose[]", T, '[{}, ["y"]]', "{}", " [1]", "\n{}")
add("Canvas", T,
    '{"title":"t","shapes":[{"radius":2,"type":"circle"},{"type":"dot","x":[1]},["rect",3]]}',
    '{"title":"t","shapes":[[]]}', '{"title":"t","shapes":[{"w":1}]}', '{"title":"t","shapes":[{"type":1}]}',
    '{"title":"t","shapes":[{"type":"oval","w":1}]}', '{"title":"t","shapes":[{"type":"rect","type":"dot"}]}',
    '{"title":"t","shapes":[{"type":"rect"}]}', '{"title":"t","shapes":[["rect"]]}',
    '{"title":"t","shapes":[["rect",1,2,3]]}', '{"title":"t","shapes":[{"type":"rect","w":-1}]}',
    '{"title":"t","shapes":["circle"]}', '{"title":"t","shapes":[{"type":"rect","w":1,"w":2}]}',
    '{"title":"t","shapes":[{"type":"rect","w":1,"x":' + "[" * 130 + "]" * 130 + "}]}")
add("Shape", V, '{"type":"rect","w":1,"h":2}', '{"type":"rect","type":"circle","radius":1}',
    '["rect",1,2,3]', '{"type":true}', "null", '{"type":"circle"}')
add("Shape", T, '{"type":"rect","w":1,"h":2}', '["rect",1,2,3]', '{"type":"circle"}', '["dot"]')

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "cases.jsonl"), "w") as f:
    for c in cases:
        f.write(json.dumps(c) + "\n")
print(len(cases), "cases")
