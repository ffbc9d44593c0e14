#include "internal/wasmrt/instrument.h"

#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/cast.h"
#include "wabt/error.h"
#include "wabt/feature.h"
#include "wabt/ir.h"
#include "wabt/stream.h"

namespace marbulon::wasmrt {

namespace {

using namespace wabt;

// The counter lives in a local of each function, where the C compiler
// keeps it in a register: loaded from the global on entry, written back
// before every call and every way out, and read again after a call (the
// callee counted on). A global that every loop header loaded and stored
// cost up to 40 % in short loops.
struct Fuel {
  Index global;  // the counter between functions
  Index local;   // within this function
  // By function number: functions with no loop and no call, which always
  // end after a bounded number of steps and so count nothing; a call to one
  // leaves the caller's counter where it is.
  const std::vector<bool>* leaf;
};

// Whether a body has no loop and calls nothing.
bool Leaf(const ExprList& list) {
  for (const Expr& e : list) {
    switch (e.type()) {
      case ExprType::Loop:
      case ExprType::Call:
      case ExprType::CallIndirect:
      case ExprType::ReturnCall:
      case ExprType::ReturnCallIndirect: return false;
      case ExprType::Block:
        if (!Leaf(cast<BlockExpr>(&e)->block.exprs)) return false;
        break;
      case ExprType::If: {
        auto* i = cast<IfExpr>(&e);
        if (!Leaf(i->true_.exprs) || !Leaf(i->false_)) return false;
        break;
      }
      case ExprType::Try: {
        auto* t = cast<TryExpr>(&e);
        if (!Leaf(t->block.exprs)) return false;
        for (const auto& c : t->catches)
          if (!Leaf(c.exprs)) return false;
        break;
      }
      default: break;
    }
  }
  return true;
}

void Push(ExprList& l, std::unique_ptr<Expr> e) { l.push_back(std::move(e)); }

// local -= 1; if (local == 0) local = marbulon.fuel(), with the new value
// taken from the global first on entry.
ExprList Charge(const Fuel& f, bool entry) {
  ExprList seq;
  if (entry) Push(seq, std::make_unique<GlobalGetExpr>(Var(f.global, Location())));
  else Push(seq, std::make_unique<LocalGetExpr>(Var(f.local, Location())));
  Push(seq, std::make_unique<ConstExpr>(Const::I32(0xffffffffu)));
  Push(seq, std::make_unique<BinaryExpr>(Opcode::I32Add));
  Push(seq, std::make_unique<LocalTeeExpr>(Var(f.local, Location())));
  Push(seq, std::make_unique<ConvertExpr>(Opcode::I32Eqz));
  auto cond = std::make_unique<IfExpr>();
  cond->true_.exprs.push_back(std::make_unique<CallExpr>(Var(0, Location())));
  cond->true_.exprs.push_back(std::make_unique<LocalSetExpr>(Var(f.local, Location())));
  Push(seq, std::move(cond));
  return seq;
}

ExprList Store(const Fuel& f) {
  ExprList seq;
  Push(seq, std::make_unique<LocalGetExpr>(Var(f.local, Location())));
  Push(seq, std::make_unique<GlobalSetExpr>(Var(f.global, Location())));
  return seq;
}

ExprList Reload(const Fuel& f) {
  ExprList seq;
  Push(seq, std::make_unique<GlobalGetExpr>(Var(f.global, Location())));
  Push(seq, std::make_unique<LocalSetExpr>(Var(f.local, Location())));
  return seq;
}

// Counts in one function's body: loop headers charge, calls store and
// reload, a return or a branch out of the function stores. depth: the
// structured instructions around `list` (a branch to label `depth` leaves
// the function).
void Count(ExprList& list, const Fuel& f, Index depth) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    Expr& e = *it;
    bool store_before = false;
    switch (e.type()) {
      case ExprType::Block: Count(cast<BlockExpr>(&e)->block.exprs, f, depth + 1); break;
      case ExprType::Loop: {
        auto* l = cast<LoopExpr>(&e);
        Count(l->block.exprs, f, depth + 1);
        ExprList c = Charge(f, false);
        l->block.exprs.splice(l->block.exprs.begin(), c);
        break;
      }
      case ExprType::If: {
        auto* i = cast<IfExpr>(&e);
        Count(i->true_.exprs, f, depth + 1);
        Count(i->false_, f, depth + 1);
        break;
      }
      case ExprType::Try: {
        auto* t = cast<TryExpr>(&e);
        Count(t->block.exprs, f, depth + 1);
        for (auto& c : t->catches) Count(c.exprs, f, depth + 1);
        break;
      }
      case ExprType::Call:
      case ExprType::CallIndirect: {
        if (e.type() == ExprType::Call) {
          const Var& v = cast<CallExpr>(&e)->var;
          if (v.is_index() && v.index() < f.leaf->size() && (*f.leaf)[v.index()]) break;
        }
        ExprList s = Store(f);
        list.splice(it, s);
        ExprList r = Reload(f);
        auto next = std::next(it);
        list.splice(next, r);
        break;
      }
      case ExprType::Return:
      case ExprType::ReturnCall:
      case ExprType::ReturnCallIndirect: store_before = true; break;
      case ExprType::Br: store_before = cast<BrExpr>(&e)->var.index() == depth; break;
      case ExprType::BrIf: store_before = cast<BrIfExpr>(&e)->var.index() == depth; break;
      case ExprType::BrTable: {
        auto* b = cast<BrTableExpr>(&e);
        store_before = b->default_target.index() == depth;
        for (const Var& v : b->targets) store_before = store_before || v.index() == depth;
        break;
      }
      default: break;
    }
    if (store_before) {
      ExprList s = Store(f);
      list.splice(it, s);
    }
  }
}

void ShiftVar(Var& v) {
  if (v.is_index()) v.set_index(v.index() + 1);
}

// Function numbers in a body move up by one: the new import is number 0.
void Shift(ExprList& list) {
  for (Expr& e : list) {
    switch (e.type()) {
      case ExprType::Call: ShiftVar(cast<CallExpr>(&e)->var); break;
      case ExprType::ReturnCall: ShiftVar(cast<ReturnCallExpr>(&e)->var); break;
      case ExprType::RefFunc: ShiftVar(cast<RefFuncExpr>(&e)->var); break;
      case ExprType::Block: Shift(cast<BlockExpr>(&e)->block.exprs); break;
      case ExprType::Loop: Shift(cast<LoopExpr>(&e)->block.exprs); break;
      case ExprType::If: {
        auto* i = cast<IfExpr>(&e);
        Shift(i->true_.exprs);
        Shift(i->false_);
        break;
      }
      case ExprType::Try: {
        auto* t = cast<TryExpr>(&e);
        Shift(t->block.exprs);
        for (auto& c : t->catches) Shift(c.exprs);
        break;
      }
      default: break;
    }
  }
}

bool Plain(Type t, ValType* out) {
  switch (t) {
    case Type::I32: *out = ValType::I32; return true;
    case Type::I64: *out = ValType::I64; return true;
    case Type::F32: *out = ValType::F32; return true;
    case Type::F64: *out = ValType::F64; return true;
    default: return false;
  }
}

ExportInfo::Kind KindOf(ExternalKind k) {
  switch (k) {
    case ExternalKind::Func: return ExportInfo::Func;
    case ExternalKind::Memory: return ExportInfo::Memory;
    case ExternalKind::Table: return ExportInfo::Table;
    case ExternalKind::Global: return ExportInfo::Global;
    default: return ExportInfo::Other;
  }
}

}  // namespace

bool Instrument(const uint8_t* data, size_t size, Instrumented* out, std::string* err, bool fuel) {
  Errors errors;
  Features features;
  Module m;
  ReadBinaryOptions ro(features, nullptr, /*read_debug_names=*/false, /*stop_on_first_error=*/true,
                       /*fail_on_custom_section_error=*/false);
  if (Failed(ReadBinaryIr("module", data, size, ro, &errors, &m))) {
    *err = errors.empty() ? std::string("malformed module") : errors.front().message;
    return false;
  }
  out->has_imports = !m.imports.empty();
  out->has_start = !m.starts.empty();
  if (!m.memories.empty()) {
    out->has_memory = true;
    out->initial_pages = static_cast<uint32_t>(m.memories[0]->page_limits.initial);
  }
  for (const Export* e : m.exports) {
    ExportSig s;
    s.name = e->name;
    s.kind = KindOf(e->kind);
    if (e->kind == ExternalKind::Func) {
      const Func* f = m.GetFunc(e->var);
      if (!f) {
        *err = "export " + e->name + " names no function";
        return false;
      }
      for (Type t : f->decl.sig.param_types) {
        ValType v;
        if (Plain(t, &v)) s.params.push_back(v); else s.plain = false;
      }
      for (Type t : f->decl.sig.result_types) {
        ValType v;
        if (Plain(t, &v)) s.results.push_back(v); else s.plain = false;
      }
    }
    out->exports.push_back(std::move(s));
  }

  // The counter: a mutable global after the module's own, so no global
  // number moves.
  auto gfield = std::make_unique<GlobalModuleField>();
  gfield->global.type = Type::I32;
  gfield->global.mutable_ = true;
  gfield->global.init_expr.push_back(std::make_unique<ConstExpr>(Const::I32(kFuelRefill)));
  m.AppendField(std::move(gfield));
  const Index global = static_cast<Index>(m.globals.size() - 1);
  out->fuel_global = global;

  // The host's check: () -> i32, a new type after the others, imported as
  // function 0, so every function number moves up by one.
  auto tfield = std::make_unique<TypeModuleField>();
  auto ft = std::make_unique<FuncType>();
  ft->sig.result_types.push_back(Type::I32);
  tfield->type = std::move(ft);
  m.AppendField(std::move(tfield));
  const Index type = static_cast<Index>(m.types.size() - 1);

  for (Func* f : m.funcs) Shift(f->exprs);
  for (Export* e : m.exports)
    if (e->kind == ExternalKind::Func) ShiftVar(e->var);
  for (Var* s : m.starts) ShiftVar(*s);
  for (ElemSegment* seg : m.elem_segments)
    for (ExprList& l : seg->elem_exprs) Shift(l);
  for (Global* g : m.globals) Shift(g->init_expr);

  auto imp = std::make_unique<FuncImport>();
  imp->module_name = "marbulon";
  imp->field_name = "fuel";
  imp->func.decl.has_func_type = true;
  imp->func.decl.type_var = Var(type, Location());
  imp->func.decl.sig.result_types.push_back(Type::I32);
  m.AppendField(std::make_unique<ImportModuleField>(std::move(imp)));
  // AppendField put the import's function last; it is number 0.
  Func* fuel_fn = m.funcs.back();
  m.funcs.pop_back();
  m.funcs.insert(m.funcs.begin(), fuel_fn);

  std::vector<bool> leaf(m.funcs.size(), false);
  for (Index i = m.num_func_imports; i < m.funcs.size(); ++i) leaf[i] = Leaf(m.funcs[i]->exprs);
  for (Index i = m.num_func_imports; fuel && i < m.funcs.size(); ++i) {
    Func* f = m.funcs[i];
    if (leaf[i]) continue;
    f->local_types.AppendDecl(Type::I32, 1);
    const Fuel fu{global, f->GetNumParamsAndLocals() - 1, &leaf};
    Count(f->exprs, fu, 0);
    ExprList entry = Charge(fu, true);
    f->exprs.splice(f->exprs.begin(), entry);
    ExprList out = Store(fu);
    f->exprs.splice(f->exprs.end(), out);
  }

  MemoryStream stream;
  WriteBinaryOptions wo(features, /*canonicalize_lebs=*/true, /*relocatable=*/false, /*write_debug_names=*/false);
  if (Failed(WriteBinaryModule(&stream, &m, wo))) {
    *err = "could not write the instrumented module";
    return false;
  }
  out->wasm = stream.output_buffer().data;
  return true;
}

}  // namespace marbulon::wasmrt
