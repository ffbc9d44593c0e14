;; A fixed low-pass biquad on both channels (direct form I), for timing.
(module
  (memory (export "memory") 1)
  (global $x1l (mut f32) (f32.const 0)) (global $x2l (mut f32) (f32.const 0))
  (global $y1l (mut f32) (f32.const 0)) (global $y2l (mut f32) (f32.const 0))
  (global $x1r (mut f32) (f32.const 0)) (global $x2r (mut f32) (f32.const 0))
  (global $y1r (mut f32) (f32.const 0)) (global $y2r (mut f32) (f32.const 0))
  (func (export "io_ptr") (result i32) (i32.const 1024))
  (func (export "max_block") (result i32) (i32.const 2048))
  (func (export "create") (param i32 f32) (result i32) (i32.const 0))
  (func (export "destroy") (param i32))
  (func (export "set_param") (param i32 i32 f32))
  (func (export "process") (param $h i32) (param $n i32)
    (local $p i32) (local $end i32) (local $x f32) (local $y f32)
    (local.set $p (i32.const 1024))
    (local.set $end (i32.add (i32.const 1024) (i32.shl (local.get $n) (i32.const 2))))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $p) (local.get $end)))
        ;; left
        (local.set $x (f32.load (local.get $p)))
        (local.set $y (f32.sub
          (f32.add (f32.add (f32.mul (f32.const 0.0675) (local.get $x)) (f32.mul (f32.const 0.135) (global.get $x1l)))
                   (f32.mul (f32.const 0.0675) (global.get $x2l)))
          (f32.add (f32.mul (f32.const -1.143) (global.get $y1l)) (f32.mul (f32.const 0.4128) (global.get $y2l)))))
        (global.set $x2l (global.get $x1l)) (global.set $x1l (local.get $x))
        (global.set $y2l (global.get $y1l)) (global.set $y1l (local.get $y))
        (f32.store (local.get $p) (local.get $y))
        ;; right, 2048 floats later
        (local.set $x (f32.load offset=8192 (local.get $p)))
        (local.set $y (f32.sub
          (f32.add (f32.add (f32.mul (f32.const 0.0675) (local.get $x)) (f32.mul (f32.const 0.135) (global.get $x1r)))
                   (f32.mul (f32.const 0.0675) (global.get $x2r)))
          (f32.add (f32.mul (f32.const -1.143) (global.get $y1r)) (f32.mul (f32.const 0.4128) (global.get $y2r)))))
        (global.set $x2r (global.get $x1r)) (global.set $x1r (local.get $x))
        (global.set $y2r (global.get $y1r)) (global.set $y1r (local.get $y))
        (f32.store offset=8192 (local.get $p) (local.get $y))
        (local.set $p (i32.add (local.get $p) (i32.const 4)))
        (br $next)))))
