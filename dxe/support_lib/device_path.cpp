// Device-path size, duplicate, append and compare.
//
// Malformed paths: a node of type 0 or length 0 stops DevicePathSize's walk, which then counts only
// the bytes before it. Every path this file builds is measured the same way, with the stopping node
// taken as the path's end, and always gets a real end node: a path whose first node is malformed is
// treated as empty. So no length is ever negative, and no path handed back runs past its buffer.
// A node shorter than its own 4-byte header (length 1 to 3) is treated the same way when building,
// because stepping over it would land in the middle of the next node.
#include "dxe_support_lib.h"

CONST EFI_DEVICE_PATH_PROTOCOL EndDevicePath = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                                {END_DEVICE_PATH_LENGTH, 0}};

namespace {

// The bytes of Path's nodes before its end node (or before the node that stopped the walk), and
// the end node itself in *EndNode, NULL when the path has none.
UINTN NodesSize(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL **EndNode) {
  *EndNode = NULL;
  if (Path == NULL) {
    return 0;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  for (;;) {
    if (IsDevicePathEnd(Node)) {
      *EndNode = Node;
      break;
    }
    if (Node->Type == 0 || DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      break;
    }
    Node = NextDevicePathNode(Node);
  }
  return (UINTN)((const UINT8 *)Node - (const UINT8 *)Path);
}

// A new path: Size1 bytes of Part1, Size2 bytes of Part2, then the 4 bytes of End.
EFI_DEVICE_PATH_PROTOCOL *Compose(const VOID *Part1, UINTN Size1, const VOID *Part2, UINTN Size2,
                                  const EFI_DEVICE_PATH_PROTOCOL *End) {
  UINT8 *Path = (UINT8 *)LibAllocatePool(Size1 + Size2 + END_DEVICE_PATH_LENGTH);
  if (Path == NULL) {
    return NULL;
  }
  MemCopy(Path, Part1, Size1);
  MemCopy(Path + Size1, Part2, Size2);
  MemCopy(Path + Size1 + Size2, End, END_DEVICE_PATH_LENGTH);
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

// The end node a copy of a path gets: the path's own (so a copy is byte for byte the original), or
// the standard one for a path that had none.
const EFI_DEVICE_PATH_PROTOCOL *EndFor(const EFI_DEVICE_PATH_PROTOCOL *EndNode) {
  return EndNode != NULL ? EndNode : &EndDevicePath;
}

}  // namespace

UINTN DevicePathSize(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == NULL) {
    return 0;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  for (;;) {
    UINTN Counted = (UINTN)((const UINT8 *)Node - (const UINT8 *)Path);
    if (IsDevicePathEnd(Node)) {
      return Counted + END_DEVICE_PATH_LENGTH;
    }
    if (Node->Type == 0 || DevicePathNodeLength(Node) == 0) {
      return Counted;
    }
    Node = NextDevicePathNode(Node);
  }
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == NULL) {
    return NULL;
  }
  const EFI_DEVICE_PATH_PROTOCOL *EndNode;
  UINTN Size = NodesSize(Path, &EndNode);
  return Compose(Path, Size, NULL, 0, EndFor(EndNode));
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(CONST EFI_DEVICE_PATH_PROTOCOL *Path,
                                               CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == NULL) {
    return DuplicateDevicePath(Path != NULL ? Path : &EndDevicePath);
  }
  const EFI_DEVICE_PATH_PROTOCOL *EndNode;
  UINTN Prefix = NodesSize(Path, &EndNode);
  // Only Node's first node is taken. A node shorter than its header is no node: nothing is added.
  UINTN NodeSize = DevicePathNodeLength(Node);
  if (NodeSize < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    NodeSize = 0;
  }
  return Compose(Path, Prefix, Node, NodeSize, &EndDevicePath);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                           CONST EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == NULL) {
    return DuplicateDevicePath(Second != NULL ? Second : &EndDevicePath);
  }
  if (Second == NULL) {
    return DuplicateDevicePath(First);
  }
  const EFI_DEVICE_PATH_PROTOCOL *FirstEnd;
  const EFI_DEVICE_PATH_PROTOCOL *SecondEnd;
  UINTN FirstSize = NodesSize(First, &FirstEnd);
  UINTN SecondSize = NodesSize(Second, &SecondEnd);
  // Second is copied whole, its own end node included.
  return Compose(First, FirstSize, Second, SecondSize, EndFor(SecondEnd));
}

INTN CompareDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *First, CONST EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == NULL && Second == NULL) {
    return 0;
  }
  if (First == NULL || Second == NULL) {
    return -1;
  }
  UINTN Size = DevicePathSize(First);
  if (Size != DevicePathSize(Second)) {
    return -1;
  }
  return MemCompare(First, Second, Size);
}
