;; Valid, run by the interpreter, but Debian's wasm2c has no SIMD.
(module (memory (export "memory") 1)
  (func (export "lane") (param i32) (result i32) (i32x4.extract_lane 2 (i32x4.splat (local.get 0)))))
