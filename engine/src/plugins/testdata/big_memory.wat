;; Asks for more than the page limit at the start.
(module (memory (export "memory") 2000))
