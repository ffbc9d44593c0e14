;; A memory of 2 pages that may grow to 6, with plain access to it.
(module
  (memory (export "memory") 2 6)
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
  (func (export "store") (param i32 i32) (i32.store (local.get 0) (local.get 1)))
  (func (export "load") (param i32) (result i32) (i32.load (local.get 0))))
