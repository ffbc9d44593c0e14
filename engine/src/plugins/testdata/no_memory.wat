(module
  (memory 1)
  (func (export "io_ptr") (result i32) (i32.const 0)))
