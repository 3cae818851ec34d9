/*
 * Clears nodes and moves them between a last-in, first-out free list and a first-in, first-out
 * queue. Both link through pNext, so a node may be in only one of them at a time. Nothing here
 * takes a lock; callers must hold the one guarding the list.
 */
#include "live/compose_node.h"

#include <cstring>
#include <type_traits>

// Nodes are cleared and copied whole.
static_assert(std::is_trivially_copyable_v<CompseStreamInfo>);

void ClearComposeNode(CompseStreamInfo* node, bool keepAudioData) {
  const ZUL_RecordCallback bits = node->Live_GetBitsImage;
  const ZUL_RecordCallback audio = node->Live_GetRawAudio;
  const ZUL_RecordCallback image = node->Live_GetRawImage;
  const uintptr_t user = node->dwUser;
  CompseStreamInfo* const next = node->pNext;
  CompseStreamInfo* const nextSub = node->pNextSub;
  BYTE* const audioData = node->pbAudioData;
  // Also wipes bCounted and bInSubList, so act on them before clearing.
  memset(node, 0, sizeof *node);
  node->Live_GetBitsImage = bits;
  node->Live_GetRawAudio = audio;
  node->Live_GetRawImage = image;
  node->dwUser = user;
  node->pNext = next;
  node->pNextSub = nextSub;
  // Otherwise the pointer is dropped, not freed.
  if (keepAudioData) node->pbAudioData = audioData;
}

void NodeStack::Push(CompseStreamInfo* node) {
  node->pNext = pHead;
  pHead = node;
}

CompseStreamInfo* NodeStack::Pop() {
  CompseStreamInfo* node = pHead;
  if (node != nullptr) pHead = node->pNext;
  return node;
}

void NodeQueue::Append(CompseStreamInfo* node) {
  // A stale link from an earlier list would make PopHead run on into that list.
  node->pNext = nullptr;
  if (pTail != nullptr) {
    pTail->pNext = node;
  } else {
    pHead = node;
  }
  pTail = node;
}

CompseStreamInfo* NodeQueue::PopHead() {
  CompseStreamInfo* node = pHead;
  if (node == nullptr) return nullptr;
  pHead = node->pNext;
  // A tail left behind would make the next Append link to the removed node and leave pHead null.
  if (pHead == nullptr) pTail = nullptr;
  return node;
}

bool DvrComposeSlot::Made() const {
  return hFreeSem != nullptr && hFilledSem != nullptr && nodes && pool && csFree.impl != nullptr &&
         csFilled.impl != nullptr && hRemoveEvent != nullptr &&
         m_hNotifyLockComposeEvent != nullptr;
}

bool DvrNodePool::MakeNodes(DWORD count) {
  static_assert(std::is_trivially_default_constructible<CompseStreamInfo>::value &&
                    std::is_trivially_destructible<CompseStreamInfo>::value,
                "a node is plain data: zeroed memory is a cleared node");
  nodes.reset(static_cast<CompseStreamInfo*>(calloc(count, sizeof(CompseStreamInfo))));
  if (!nodes) return false;
  dwCount = count;
  dwNeverUsed = 0;
  // Counts never-used nodes too; TakeFree does not lower it.
  nFree = static_cast<LONG>(count);
  return true;
}

CompseStreamInfo* DvrNodePool::TakeFree() {
  if (CompseStreamInfo* node = free.Pop()) return node;
  // With dwCount 500, indexes 0 to 499 go out once each, then null.
  return nodes && dwNeverUsed < dwCount ? &nodes[dwNeverUsed++] : nullptr;
}
