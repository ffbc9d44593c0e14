;; A create that grows the memory by `kind` pages, as a device allocating
;; its delay lines does, then writes into them for `rate` iterations (the
;; test's choice: enough for the runtime to look at the clock); it answers
;; the old size in pages as the handle, or -1 when the memory cannot grow.
;; Kind -1 grows one page and then never returns.
(module
  (memory (export "memory") 1 1024)
  (func (export "io_ptr") (result i32) (i32.const 0))
  (func (export "max_block") (result i32) (i32.const 128))
  (func (export "create") (param $pages i32) (param $rate f32) (result i32)
    (local $old i32) (local $i i32)
    (if (i32.eq (local.get $pages) (i32.const -1))
      (then
        (drop (memory.grow (i32.const 1)))
        (loop $ever (br $ever))))
    (local.set $old (memory.grow (local.get $pages)))
    (if (i32.eq (local.get $old) (i32.const -1)) (then (return (i32.const -1))))
    (local.set $i (i32.trunc_f32_u (local.get $rate)))
    (block $done
      (loop $fill
        (br_if $done (i32.eqz (local.get $i)))
        (local.set $i (i32.sub (local.get $i) (i32.const 1)))
        (i32.store
          (i32.add (i32.shl (local.get $old) (i32.const 16))
                   (i32.shl (i32.and (local.get $i) (i32.const 0x3fff)) (i32.const 2)))
          (local.get $i))
        (br $fill)))
    (local.get $old))
  (func (export "destroy") (param i32))
  (func (export "set_param") (param i32 i32 f32))
  (func (export "process") (param i32 i32)))
