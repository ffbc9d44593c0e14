(module
  (memory (export "memory") 1)
  (func (export "io_ptr") (result i32) unreachable)
  (func (export "max_block") (result i32) (i32.const 128)))
