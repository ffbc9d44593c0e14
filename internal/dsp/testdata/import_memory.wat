;; imports only a memory
(module
  (import "env" "memory" (memory 1)))
