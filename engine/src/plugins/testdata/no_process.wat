(module
  (memory (export "memory") 1)
  (func (export "io_ptr") (result i32) (i32.const 0))
  (func (export "max_block") (result i32) (i32.const 128))
  (func (export "create") (param i32 f32) (result i32) (i32.const 0))
  (func (export "destroy") (param i32))
  (func (export "set_param") (param i32 i32 f32)))
