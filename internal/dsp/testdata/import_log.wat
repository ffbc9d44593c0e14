;; imports a host function
(module
  (import "env" "log" (func $log (param i32)))
  (memory (export "memory") 1))
