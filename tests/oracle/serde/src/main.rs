//! Reads the cases of ../cases.jsonl ([record, "text"|"value", input] per line)
//! and prints, per case, "ok <compact>" or "error <message>" as serde_json
//! reads them, for comparison with our own codec on the same records.
use serde::{Deserialize, Serialize};
use serde_json::Value;
use std::collections::BTreeMap;
use std::io::BufRead;

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "snake_case")]
enum Color { Red, Green, Blue }

fn seven() -> i32 { 7 }
fn none_text() -> String { "none".into() }

#[derive(Serialize, Deserialize)]
struct Probe {
    key: String,
    count: Option<u64>,
    #[serde(default)] tags: Vec<String>,
    #[serde(default)] flag: bool,
    #[serde(default = "seven")] level: i32,
    #[serde(default)] ratio: f64,
    #[serde(default)] color: Option<Color>,
    #[serde(default)] size: usize,
}

#[derive(Serialize, Deserialize)]
struct Loose {
    #[serde(default = "none_text")] name: String,
    #[serde(default)] n: u32,
    #[serde(default, skip_serializing_if = "Option::is_none")] extra: Option<Value>,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct Strict { id: String, note: Option<String> }

#[derive(Serialize, Deserialize)]
struct Holder {
    payload: Value,
    #[serde(default)] weights: BTreeMap<String, i64>,
    #[serde(default, alias = "name")] label: String,
}

#[derive(Serialize, Deserialize)]
#[serde(tag = "type", rename_all = "snake_case")]
enum Shape {
    Circle { radius: f64 },
    Rect { w: u32, #[serde(default)] h: u32 },
    Dot,
}

#[derive(Serialize, Deserialize)]
struct Canvas { title: String, #[serde(default)] shapes: Vec<Shape> }

#[derive(Serialize, Deserialize)]
#[serde(tag = "type", rename_all = "snake_case")]
enum Brush { Paint { color: Color }, Fill { color: Color } }

#[derive(Serialize, Deserialize)]
#[serde(tag = "kind", rename_all = "snake_case")]
enum Wrap { Outer { brush: Brush } }

fn run<T: Serialize + for<'de> Deserialize<'de>>(mode: &str, input: &str) -> String {
    let read: Result<T, serde_json::Error> = if mode == "text" {
        serde_json::from_str(input)
    } else {
        match serde_json::from_str::<Value>(input) {
            Ok(v) => serde_json::from_value(v),
            Err(e) => return format!("bad value input: {}", e),
        }
    };
    match read {
        Ok(r) => format!("ok {}", serde_json::to_string(&r).unwrap()),
        Err(e) => format!("error {}", e),
    }
}

fn main() {
    for line in std::io::stdin().lock().lines() {
        let line = line.unwrap();
        if line.trim().is_empty() { continue; }
        let case: (String, String, String) = serde_json::from_str(&line).unwrap();
        let (record, mode, input) = (case.0.as_str(), case.1.as_str(), case.2.as_str());
        let out = match record {
            "Value" => run::<Value>(mode, input),
            "Probe" => run::<Probe>(mode, input),
            "Loose" => run::<Loose>(mode, input),
            "Loose[]" => run::<Vec<Loose>>(mode, input),
            "Strict" => run::<Strict>(mode, input),
            "Holder" => run::<Holder>(mode, input),
            "Shape" => run::<Shape>(mode, input),
            "Canvas" => run::<Canvas>(mode, input),
            "Wrap" => run::<Wrap>(mode, input),
            other => format!("unknown record {}", other),
        };
        println!("{}", out.replace('\n', "\\n"));
    }
}
