;; Only the required entry points; its meter returns an integer, so the
;; host must take it as absent. process passes the block through.
(module
  (memory (export "memory") 1)
  (func (export "io_ptr") (result i32) (i32.const 0))
  (func (export "max_block") (result i32) (i32.const 2048))
  (func (export "create") (param i32 f32) (result i32) (i32.const 7))
  (func (export "destroy") (param i32))
  (func (export "set_param") (param i32 i32 f32))
  (func (export "process") (param i32 i32))
  (func (export "meter") (param i32 i32) (result i32) (i32.const 5))
  (func (export "reset") (param i32 i32)))
