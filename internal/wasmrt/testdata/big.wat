(module (memory (export "memory") 300))
